#ifndef BLOCKLEAK_SIGNAL_NOTES_POSIX_H
#define BLOCKLEAK_SIGNAL_NOTES_POSIX_H

// While the program waits on its terminal, the signals that would end, stop
// or continue it are only noted: their handlers record the signal and write
// a byte to a pipe of the program's own, and the waiting loop, which waits
// on its input and that pipe together, does the terminal's work and then
// lets the signal take its default action. No handler nests or waits, and
// a signal noted at any moment is acted on. Signals found ignored, or
// handled by someone else (a sanitizer's runtime), are left alone.

// Starts noting; false if there is no pipe for the wake-ups, and then
// nothing has changed.
bool start_noting_signals();

// Becomes readable when a note arrives.
int note_wakeups();

// Reads away the wake-ups that have arrived.
void clear_note_wakeups();

// The noted signal that is to end the process, or 0; taken, so noted once.
int take_ending_signal();

// The stop signal noted and not cancelled since by a SIGCONT, or 0.
int noted_stop_signal();

// Stops the process by `stop_signal` as its default action would, unless a
// SIGCONT has cancelled the stop meanwhile; returns once the process runs.
void stop_by(int stop_signal);

// Ends the process by `ending_signal` as its default action would.
void end_by(int ending_signal);

// Gives every signal back its default action, then lets what was noted on
// the way act as it would have.
void stop_noting_signals();

#endif
