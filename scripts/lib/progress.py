"""Turns the chatter of a build or a ctest run into one advancing progress line, and
passes everything else (warnings, errors, failing tests with their output, the summary)
through in full. Reads standard input, writes standard output.

    cmake --build B 2>&1 | python3 progress.py build
    cmake --build B --target a b c 2>&1 | python3 progress.py build 3
    ctest ... 2>&1 | python3 progress.py test

On a terminal the progress line is rewritten in place; elsewhere (a CI log) a line is
printed at every tenth of the way.
"""
import re
import sys

kind = sys.argv[1] if len(sys.argv) > 1 else "build"
# make counts each target of a list from 0 to 100 % in turn: with N targets named, the line
# shows the whole (a target's percentage going back means the next target has begun).
targets = max(1, int(sys.argv[2])) if len(sys.argv) > 2 else 1
tty = sys.stdout.isatty()
# "[ 42%] Building CXX object ..." from make; "[12/80] ..." from ninja.
build_step = re.compile(r"^\[\s*(\d+)%\]\s*(.*)$|^\[(\d+)/(\d+)\]\s*(.*)$")
# ExternalProject's logged steps (the Windows tree's host tools) say that they succeeded, with
# their log files: a failed one prints its log in full instead.
build_noise = re.compile(r"^(Consolidate compiler generated dependencies|Scanning dependencies of target|"
                         r"gmake\[\d+\]: (Entering|Leaving) directory|"
                         r"-- \S+ \w+ command succeeded\.  See also )")
# "  12/250 Test  #12: name ......   Passed    0.01 sec"
test_line = re.compile(r"^\s*(\d+)/(\d+) Test\s+#\d+: (\S+) \.+\s*(\**\s*\w+.*?)\s+[\d.]+ sec$")
test_noise = re.compile(r"^(Test project |\s*Start\s+\d+: |\s*$)")

shown = -1       # the last tenth printed (not on a terminal)
last = 0         # the current target's last percentage
done = 0         # targets finished
pending = False  # a progress line without its newline (on a terminal)
width = 0


def progress(percent, text):
    global shown, pending, width
    if tty:
        line = f"  [{percent:3d}%] {text}"[:100]
        sys.stdout.write("\r" + line.ljust(width))
        width = len(line)
        pending = True
    elif percent // 10 > shown:
        shown = percent // 10
        sys.stdout.write(f"  [{percent:3d}%] {text}\n")
    sys.stdout.flush()


def passthrough(line):
    global pending, width
    if pending:
        sys.stdout.write("\n")
        pending = False
        width = 0
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


for raw in sys.stdin:
    line = raw.rstrip("\n")
    if kind == "build":
        m = build_step.match(line)
        if m:
            if m.group(1) is not None:
                percent, text = int(m.group(1)), m.group(2)
            else:
                percent, text = int(m.group(3)) * 100 // max(1, int(m.group(4))), m.group(5)
            if percent < last and done < targets - 1:
                done += 1
            last = percent
            progress((done * 100 + percent) // targets, text)
            continue
        if build_noise.match(line):
            continue
        passthrough(line)
    else:
        m = test_line.match(line)
        if m and m.group(4).strip() == "Passed":
            done, total = int(m.group(1)), int(m.group(2))
            progress(done * 100 // max(1, total), f"{done}/{total} passed: {m.group(3)}")
            continue
        if test_noise.match(line):
            continue
        passthrough(line)
if pending:
    sys.stdout.write("\n")
