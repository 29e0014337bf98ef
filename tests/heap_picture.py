"""Checks a picture that tools/heap_walk.py drew: well-formed SVG that
marks exactly the 20 blocks its run printed, each box labelled with its
address, every element inside its sheet."""

import re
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
    drawn = sum(1 for element in root.iter(SVG + "rect") if element.get("class") in ("block", "unprinted"))
    legend = [element.text for element in root.iter(SVG + "text")
              if re.fullmatch(r"the program's \d+ blocks?", element.text or "")]
    test.assertEqual(legend, [f"the program's {drawn} block{'s' if drawn != 1 else ''}"], "the legend's count")
    test.assertEqual(outside_the_sheet(root), [], f"elements outside the {root.get('width')} × "
                     f"{root.get('height')} sheet")
    return root


# The font sizes of the picture's classes, and the share of its font size
# a character of a sans-serif or monospace face takes at the least.
_FONT_SIZES = {"mono": 11, "title": 15, "gap": 10}
_CHARACTER = 0.5


def outside_the_sheet(root):
    """The picture's rects, lines and texts that reach past its sheet (its
    width and height), each as a short description."""
    width, height = float(root.get("width")), float(root.get("height"))
    outside = []
    for element in root.iter():
        name = element.tag[len(SVG):]
        def number(key):
            value = element.get(key, "0")
            return 0.0 if value.endswith("%") else float(value)
        if name == "rect":
            box = (number("x"), number("y"), number("x") + number("width"), number("y") + number("height"))
        elif name == "line":
            box = (min(number("x1"), number("x2")), min(number("y1"), number("y2")),
                   max(number("x1"), number("x2")), max(number("y1"), number("y2")))
        elif name == "text":
            size = float(element.get("font-size", _FONT_SIZES.get(element.get("class", ""), 12)))
            length = _CHARACTER * size * len(element.text or "")
            shift = {"start": 0, "middle": length / 2, "end": length}[element.get("text-anchor", "start")]
            box = (number("x") - shift, number("y") - size * 0.7, number("x") - shift + length, number("y"))
        else:
            continue
        if box[0] < 0 or box[1] < 0 or box[2] > width or box[3] > height:
            outside.append(f"{name} {box} {(element.text or '')[:40]!r}")
    return outside
