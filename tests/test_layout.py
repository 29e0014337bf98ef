"""The suite's layout as docs/building.md gives it: its list of tests/
names every file there, and no test script imports another (what scripts
share lives in modules that are no test)."""

import ast
import os
import re
import unittest

import suite
from suite import options


def tests_item():
    """The layout's item for tests/, as written."""
    with open(os.path.join(options.source_dir, "docs", "building.md"), encoding="utf-8") as page:
        text = page.read()
    layout = text[text.index("## Layout"):]
    start = layout.index("- `tests/`:")
    end = layout.index("\n- `", start + 1)
    return layout[start:end]


def files_of_tests():
    directory = os.path.join(options.source_dir, "tests")
    found = []
    for root, directories, files in os.walk(directory):
        directories[:] = [name for name in directories if name != "__pycache__"]
        found += [os.path.relpath(os.path.join(root, name), directory) for name in files
                  if not name.endswith(".pyc")]
    return sorted(found)


class Layout(unittest.TestCase):
    def test_every_file_of_tests_is_named(self):
        named = set(re.findall(r"`([^`]+)`", tests_item()))
        self.assertEqual([name for name in files_of_tests() if name not in named], [])

    def test_no_test_script_imports_another(self):
        directory = os.path.join(options.source_dir, "tests")
        for name in files_of_tests():
            if not (name.startswith("test_") and name.endswith(".py")):
                continue
            with open(os.path.join(directory, name), encoding="utf-8") as script:
                tree = ast.parse(script.read())
            imported = [alias.name for node in ast.walk(tree) if isinstance(node, ast.Import)
                        for alias in node.names]
            imported += [node.module for node in ast.walk(tree) if isinstance(node, ast.ImportFrom) and node.module]
            self.assertEqual([module for module in imported if module.startswith("test_")], [], name)


if __name__ == "__main__":
    suite.main()
