"""The layout as docs/building.md gives it, file by file: its items for
src/, tools/, bench/ and tests/ name every file there; the README's code
map names every folder of the tree; no test script imports another (what
scripts share lives in modules that are no test)."""

import ast
import os
import re
import unittest

import suite
from suite import options

FOLDERS = ("src", "tools", "bench", "tests")  # the layout names each of their files


def read(*path):
    with open(os.path.join(options.source_dir, *path), encoding="utf-8") as page:
        return page.read()


def layout_item(folder):
    """The layout's item for `folder`/, as written."""
    layout = read("docs", "building.md")
    layout = layout[layout.index("## Layout"):]
    start = layout.index(f"- `{folder}/`:")
    end = layout.find("\n- `", start + 1)
    return layout[start:end if end >= 0 else len(layout)]


def files_of(folder):
    directory = os.path.join(options.source_dir, folder)
    found = []
    for root, directories, files in os.walk(directory):
        directories[:] = [name for name in directories if name != "__pycache__"]
        found += [os.path.relpath(os.path.join(root, name), directory) for name in files
                  if not name.endswith(".pyc")]
    return sorted(found)


class Layout(unittest.TestCase):
    def test_every_file_is_named(self):
        for folder in FOLDERS:
            with self.subTest(folder):
                named = set(re.findall(r"`([^`]+)`", layout_item(folder)))
                named |= {name.split("/", 1)[1] for name in named if name.startswith(folder + "/")}
                self.assertEqual([name for name in files_of(folder) if name not in named], [])

    def test_code_map_names_every_folder(self):
        readme = read("README.md")
        code_map = readme[readme.index("## Code map"):]
        code_map = code_map[:code_map.index("\n## ", 1)]
        self.assertIn("(#code-map)", readme[:readme.index("\n## ")], "the code map is linked from the top")
        folders = sorted(name for name in os.listdir(options.source_dir)
                         if os.path.isdir(os.path.join(options.source_dir, name)) and name not in ("build", ".git"))
        named = set(re.findall(r"`([^`/]+)/`", code_map))
        self.assertEqual([folder for folder in folders if folder not in named], [])

    def test_no_test_script_imports_another(self):
        directory = os.path.join(options.source_dir, "tests")
        for name in files_of("tests"):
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
