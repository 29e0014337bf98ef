// The driver of a variant: ten iterations, as the program's; HELPER adds
// helper()'s block, ALT calls the other namespace's run_iteration.
#include <cstdio>

void run_iteration(int iteration);
namespace alt {
void run_iteration(int iteration);
}
void helper();

int main()
{
    for (int iteration = 0; iteration < 10; ++iteration) {
#ifdef ALT
        alt::run_iteration(iteration);
#else
        run_iteration(iteration);
#endif
    }
#ifdef HELPER
    helper();
#endif
    std::fflush(stdout);  // before LeakSanitizer's exit hook ends the process
    return 0;
}
