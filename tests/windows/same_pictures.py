#!/usr/bin/python3
# Compares pictures by what they hold rather than their bytes: for each
# NAME, A/NAME and B/NAME must have the same size, mode, palette and
# pixels. Prints each difference; exit 1 when there is one.
#
#   same_pictures.py A B NAME...
import sys

from PIL import Image


def content(path):
    with Image.open(path) as im:
        im.load()
        return im.size, im.mode, im.getpalette(), im.tobytes()


a, b = sys.argv[1], sys.argv[2]
status = 0
for name in sys.argv[3:]:
    x, y = content("%s/%s" % (a, name)), content("%s/%s" % (b, name))
    for what, i in (("size differs", 0), ("mode differs", 1), ("palette differs", 2),
                    ("pixels differ", 3)):
        if x[i] != y[i]:
            print("FAIL: %s: the %s" % (name, what))
            status = 1
            break
sys.exit(status)
