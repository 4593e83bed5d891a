#!/usr/bin/python3
# Opens a FLIC file with Pillow, seeks through every frame and loads each:
# the reference decoder's work for a `flic check` of the same file.
import sys

from PIL import Image

im = Image.open(sys.argv[1])
for n in range(getattr(im, "n_frames", 1)):
    im.seek(n)
    im.load()
