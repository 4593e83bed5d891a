#!/usr/bin/python3
# Runs the minimal host on an animation made here and checks every line it
# prints against what `flic` gives for the same file:
#   - info and the pages loaded (1 and the last) against `flic info --json`
#     and the pages `flic export` writes (read back through Pillow);
#   - the stamp against `flic stamp`;
#   - the new animation: `flic check` accepts it, its pages are the two
#     pictures the host made, and its bytes are those of `flic new` and
#     `flic append` from the same pictures (its exported pages);
#   - the deletion: the file's bytes are those of `flic delete 1` on the
#     original.
# Leaves orig.flc, file.flc, new.flc and stdout.txt in WORKDIR for the
# Windows build's comparison (examples/minimal_host_wine.cmake).
#
#   minimal_host_test.py HOST FILTER FLIC MKFIXTURE WORKDIR
import filecmp
import json
import os
import re
import shutil
import subprocess
import sys

try:
    from PIL import Image
except ImportError:
    print("Pillow is missing (python3-pil): skipped")
    sys.exit(77)

host, filt, flic, mkfixture, work = sys.argv[1:6]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return "%08x" % h


def png_hashes(path):
    """Pixels and 256-entry palette of an indexed PNG, as the host hashes them."""
    im = Image.open(path)
    assert im.mode == "P", path
    pal = (im.getpalette() or [])[:768]
    return fnv1a(im.tobytes()), fnv1a(bytes(pal + [0] * (768 - len(pal))))


shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
orig, edited, new = (os.path.join(work, n) for n in ("orig.flc", "file.flc", "new.flc"))
run(mkfixture, orig)
shutil.copyfile(orig, edited)

done = subprocess.run([host, filt, edited, new], capture_output=True, text=True)
out = done.stdout
with open(os.path.join(work, "stdout.txt"), "w") as f:
    f.write(out)
print(out, end="")
check(done.returncode == 0, "minimal_host exited with %d: %s" % (done.returncode, done.stderr))
lines = out.splitlines()


def line(prefix):
    found = [l[len(prefix):] for l in lines if l.startswith(prefix)]
    check(len(found) == 1, "one line '%s...' (got %d)" % (prefix, len(found)))
    return found[0] if found else ""


def page_lines(label, path, pages):
    """The host's page lines for a file against flic export of that file."""
    exported = os.path.join(work, "export-" + label)
    run(flic, "export", path, exported)
    for n in pages:
        pixels, palette = png_hashes(os.path.join(exported, "page-%04d.png" % n))
        got = line("%s: page %d: " % (label, n))
        m = re.fullmatch(r"delay (\d+), pixels (\w+), palette (\w+)", got)
        check(m is not None, "%s page %d: %s" % (label, n, got))
        if m:
            check(m.group(2) == pixels, "%s page %d pixels %s, flic export %s" % (label, n, m.group(2), pixels))
            check(m.group(3) == palette, "%s page %d palette %s, flic export %s" % (label, n, m.group(3), palette))
    return exported


# The file as it came: info, pages 1 and the last, the stamp.
info = json.loads(run(flic, "info", "--json", orig))
info = info[0] if isinstance(info, list) else info
pages = info["pages"]
size = "%d x %d, 8 bits" % (info["width"], info["height"])
check(line("file: info: ") == "format 134, %s, %d pages" % (size, pages), "file info against flic info")
page_lines("file", orig, [1, pages])
check(line("file: page 1: ").startswith("delay %d," % info["delay_ms"]), "delay against flic info")

run(flic, "stamp", orig, os.path.join(work, "stamp.png"))
pixels, palette = png_hashes(os.path.join(work, "stamp.png"))
stamp = Image.open(os.path.join(work, "stamp.png"))
check(line("stamp: ") == "%d x %d, 216 colours, pixels %s, palette %s" % (stamp.width, stamp.height, pixels, palette),
      "stamp against flic stamp")

# The new animation: two pages, the host's two pictures.
run(flic, "check", new)
check(line("new: info: ") == "format 134, 37 x 23, 8 bits, 2 pages", "new file's info")
exported = page_lines("new", new, [1, 2])
for n in (1, 2):
    check(line("picture %d: " % n) == "pixels %s, palette %s" % png_hashes(os.path.join(exported, "page-%04d.png" % n)),
          "page %d of the new file is picture %d" % (n, n))
reference = os.path.join(work, "reference.flc")
run(flic, "new", reference, os.path.join(exported, "page-0001.png"))
run(flic, "append", reference, os.path.join(exported, "page-0002.png"))
check(filecmp.cmp(new, reference, shallow=False), "new.flc differs from flic new + flic append")

# The deletion.
deleted = os.path.join(work, "deleted.flc")
shutil.copyfile(orig, deleted)
run(flic, "delete", deleted, "1")
check(filecmp.cmp(edited, deleted, shallow=False), "file.flc differs from flic delete 1")
check(line("delete page 1: ") == "ResultOk", "delete result")
check(line("deleted: info: ") == "format 134, %s, %d pages" % (size, pages - 1), "info after the delete")
page_lines("deleted", deleted, [1, pages - 1])

for f in failures:
    print("FAILED:", f)
sys.exit(1 if failures else 0)
