#!/usr/bin/env python3
"""Reads an XML file with a conforming parser (expat) and prints, as JSON,
every element below the root in document order: tag, attributes in
document order, and text. Exit status 1 when the file is not well-formed."""
import json
import sys
import xml.parsers.expat


def main(path):
    rows = []
    stack = []
    depth = [0]

    def start(tag, attrs):
        depth[0] += 1
        row = {"tag": tag, "attrs": [[attrs[i], attrs[i + 1]] for i in range(0, len(attrs), 2)], "text": ""}
        if depth[0] > 1:
            rows.append(row)
        stack.append(row)

    def end(tag):
        depth[0] -= 1
        stack.pop()

    def chars(data):
        if stack:
            stack[-1]["text"] += data

    parser = xml.parsers.expat.ParserCreate()
    parser.ordered_attributes = True
    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = chars
    try:
        with open(path, "rb") as f:
            parser.ParseFile(f)
    except xml.parsers.expat.ExpatError as e:
        print(str(e), file=sys.stderr)
        return 1
    json.dump(rows, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
