"""Checks a picture that tools/heap_walk.py drew: well-formed SVG that
marks exactly the 20 blocks its run printed, each box labelled with its
address."""

from xml.etree import ElementTree

import program

SVG = "{http://www.w3.org/2000/svg}"


def check_picture(test, text, rows=None):
    """The picture `text` parses as SVG, keeps the ten lines of its run
    (the same as `rows`, where given) and marks exactly their 20 blocks,
    each with its printed address in a label. Returns the parsed tree."""
    root = ElementTree.fromstring(text)
    test.assertEqual(root.tag, SVG + "svg")
    kept = root.find(f"{SVG}desc[@id='printed-lines']")
    test.assertIsNotNone(kept, "the picture keeps no printed lines")
    kept_rows = [tuple(int(word, 16) for word in line.split()) for line in kept.text.splitlines()]
    if rows is not None:
        test.assertEqual(kept_rows, [tuple(row) for row in rows])
    program.check_addresses(test, kept_rows)
    marked = sorted(int(element.get("id").removeprefix("block-"), 16)
                    for element in root.iter(SVG + "rect") if element.get("class") == "block")
    test.assertEqual(marked, sorted(program.printed_blocks(kept_rows)), "the blocks the picture marks")
    labels = " ".join(element.text or "" for element in root.iter(SVG + "text"))
    unlabelled = [f"{address:#x}" for address in marked
                  if f"{address:#x}" not in labels and f"{address:08X}" not in labels]
    test.assertEqual(unlabelled, [], "blocks drawn without their printed address")
    return root
