"""The figures of a /usr/bin/time -v record: wall and CPU seconds, peak RSS in bytes."""
import re


def timing(path):
    text = open(path).read()

    def num(label):
        return float(re.search(re.escape(label) + r":\s*([\d.]+)", text).group(1))

    clock = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\):\s*([\d:.]+)", text).group(1)
    wall = 0.0
    for part in clock.split(":"):
        wall = wall * 60 + float(part)
    return {"wall": wall, "cpu": num("User time (seconds)") + num("System time (seconds)"),
            "rss": num("Maximum resident set size (kbytes)") * 1024}
