#!/usr/bin/python3
# Writes every frame of a FLIC file as Pillow decodes it: width x height
# palette indices, then 768 bytes of red, green, blue. A reference decoder
# for the tests; prints "width height frames" on stdout.
import sys

from PIL import Image

im = Image.open(sys.argv[1])
frames = getattr(im, "n_frames", 1)
with open(sys.argv[2], "wb") as out:
    for n in range(frames):
        im.seek(n)
        im.load()
        out.write(im.tobytes())
        pal = im.getpalette() or []
        pal = (pal + [0] * 768)[:768]
        out.write(bytes(pal))
print(im.size[0], im.size[1], frames)
