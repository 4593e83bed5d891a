#!/usr/bin/python3
# Writes every frame of a FLIC file as Pillow decodes it: width x height
# palette indices, then 768 bytes of red, green, blue. A reference decoder
# for the tests; prints "width height frames" on stdout. When Pillow fails,
# the frames before the failing one are written, and stderr says which
# frame failed ("frame N: message", 1-based; frame 0 is the open).
import sys

from PIL import Image

try:
    im = Image.open(sys.argv[1])
except Exception as e:
    sys.exit("frame 0: %s" % e)
frames = getattr(im, "n_frames", 1)
print(im.size[0], im.size[1], frames, flush=True)
with open(sys.argv[2], "wb") as out:
    for n in range(frames):
        try:
            im.seek(n)
            im.load()
        except Exception as e:
            sys.exit("frame %d: %s" % (n + 1, e))
        out.write(im.tobytes())
        pal = im.getpalette() or []
        pal = (pal + [0] * 768)[:768]
        out.write(bytes(pal))
