#!/usr/bin/env python3
# Contact sheets for whole-episode speaker identification: a small frame every half second and a
# larger frame where each subtitle line starts. Decodes the video once, in order; writes only the
# finished sheets and prints one JSON line naming them.
import argparse
import json
import os
import sys

import cv2
import numpy as np

HALF_SIZE = (200, 348)
HALF_BAR = 20
HALF_PER_SHEET = 24
HALF_COLS = 6
HALF_ROWS = 4
LINE_SIZE = (280, 488)
LINE_BAR = 22
LINE_PER_SHEET = 12
LINE_COLS = 4
LINE_ROWS = 3
GREY = 40
JPEG_QUALITY = 88


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def shot_id_of(shot):
    for key in ("id", "shot_id"):
        value = shot.get(key)
        if value:
            return str(value)
    return "shot_0000"


def shot_at(shots, t):
    if not shots:
        return "shot_0000"
    for shot_id, start, end in shots:
        if start <= t < end:
            return shot_id
    if t >= shots[-1][1]:
        return shots[-1][0]
    return shots[0][0]


def shot_number(shot_id):
    tail = shot_id.rsplit("_", 1)[-1]
    return int(tail) if tail.isdigit() else 0


def label(frame, bar_height, text):
    bar = np.zeros((bar_height, frame.shape[1], 3), dtype=np.uint8)
    cv2.putText(bar, text, (4, bar_height - 6), cv2.FONT_HERSHEY_SIMPLEX, 0.52, (255, 255, 255), 1, cv2.LINE_AA)
    return np.vstack([bar, frame])


def write_sheet(path, tiles, cols, rows):
    tile_h, tile_w = tiles[0].shape[:2]
    canvas = np.full((rows * tile_h, cols * tile_w, 3), GREY, dtype=np.uint8)
    for i, tile in enumerate(tiles):
        r, c = divmod(i, cols)
        canvas[r * tile_h:(r + 1) * tile_h, c * tile_w:(c + 1) * tile_w] = tile
    used_rows = (len(tiles) + cols - 1) // cols
    canvas = canvas[:used_rows * tile_h]
    if not cv2.imwrite(path, canvas, [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY]):
        fail("cannot write " + os.path.basename(path))
    return os.path.getsize(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--video", required=True)
    parser.add_argument("--lines", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    with open(args.lines, encoding="utf-8") as f:
        lines = json.load(f)
    with open(args.shots, encoding="utf-8") as f:
        shots = [(shot_id_of(s), float(s["start"]), float(s["end"])) for s in json.load(f)]

    cap = cv2.VideoCapture(args.video)
    if not cap.isOpened():
        fail("cannot open video")
    fps = cap.get(cv2.CAP_PROP_FPS) or 0.0
    frame_count = int(cap.get(cv2.CAP_PROP_FRAME_COUNT) or 0)
    if fps <= 0 or frame_count <= 0:
        cap.release()
        fail("video has no frames")

    keys = []
    for k in range(int(frame_count / fps * 2) + 1):
        frame = round(k * 0.5 * fps)
        if frame < frame_count:
            keys.append((k, frame))
    starts = []
    for entry in lines:
        idx = int(entry["index"])
        start = float(entry["start"])
        frame = min(frame_count - 1, round(start * fps))
        starts.append((idx, start, frame, shot_number(shot_at(shots, start))))

    jobs = {}
    for k, frame in keys:
        jobs.setdefault(frame, []).append(("half", k))
    for idx, _, frame, _ in starts:
        jobs.setdefault(frame, []).append(("line", idx))

    half_tiles = {}
    line_tiles = {}
    number = 0
    while True:
        ok, image = cap.read()
        if not ok:
            break
        for kind, key in jobs.get(number, ()):
            if kind == "half" and key not in half_tiles:
                half_tiles[key] = cv2.resize(image, HALF_SIZE, interpolation=cv2.INTER_AREA)
            elif kind == "line" and key not in line_tiles:
                line_tiles[key] = cv2.resize(image, LINE_SIZE, interpolation=cv2.INTER_AREA)
        number += 1
    cap.release()
    if len(half_tiles) != len(keys) or len(line_tiles) != len(starts):
        fail("missing thumbs")

    os.makedirs(args.out, exist_ok=True)
    half = [(k, label(half_tiles[k], HALF_BAR, "%.1fs" % (k * 0.5))) for k, _ in keys]
    line = [(idx, label(line_tiles[idx], LINE_BAR, "#%d %.1fs S%d" % (idx, start, shot)))
            for idx, start, _, shot in starts]

    reply = []
    for n, at in enumerate(range(0, len(half), HALF_PER_SHEET), start=1):
        run = half[at:at + HALF_PER_SHEET]
        name = "contact_%02d_%05.1fs.jpg" % (n, run[0][0] * 0.5)
        size = write_sheet(os.path.join(args.out, name), [t for _, t in run], HALF_COLS, HALF_ROWS)
        reply.append({"name": name, "bytes": size})
    for n, at in enumerate(range(0, len(line), LINE_PER_SHEET), start=1):
        run = line[at:at + LINE_PER_SHEET]
        name = "linestart_%02d_#%d-%d.jpg" % (n, run[0][0], run[-1][0])
        size = write_sheet(os.path.join(args.out, name), [t for _, t in run], LINE_COLS, LINE_ROWS)
        reply.append({"name": name, "bytes": size})
    sys.stdout.write(json.dumps(reply, ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
