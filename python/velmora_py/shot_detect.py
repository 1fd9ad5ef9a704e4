"""Adaptive content detector: the second opinion on the engine's scene cuts.

    detect-shots-pyscenedetect <video> --output <shots.json> [--duration-seconds <s>]

Every frame gets a content score, the mean absolute change of hue, saturation and value from
the frame before. A frame starts a new shot when its score is at least MIN_CONTENT_VAL and at
least ADAPTIVE_THRESHOLD times the mean score of the WINDOW frames on each side of it, and the
current shot is at least MIN_SHOT_FRAMES long. The shots are written as the engine's shot list.
"""
import argparse
import json
import math
import os
import sys
import tempfile

import cv2
import numpy as np

ADAPTIVE_THRESHOLD = 3.0
MIN_CONTENT_VAL = 15.0
WINDOW = 2
MIN_SHOT_FRAMES = 15
# Scores stay comparable across resolutions when frames are scored near this width.
SCORING_WIDTH = 256
# A score that stands out against a perfectly still neighbourhood.
STILL_RATIO = 255.0


class WorkerError(Exception):
    pass


def _shrink(frame):
    width = frame.shape[1]
    factor = width // SCORING_WIDTH
    if factor <= 1:
        return frame
    return cv2.resize(frame, (width // factor, frame.shape[0] // factor), interpolation=cv2.INTER_AREA)


def frame_scores(video):
    """Content score per decoded frame (0 for the first) and the frame rate."""
    capture = cv2.VideoCapture(video)
    if not capture.isOpened():
        raise WorkerError(f"cannot open video: {video}")
    fps = capture.get(cv2.CAP_PROP_FPS) or 0.0
    scores = []
    previous = None
    try:
        while True:
            ok, frame = capture.read()
            if not ok:
                break
            hsv = cv2.cvtColor(_shrink(frame), cv2.COLOR_BGR2HSV).astype(np.int16)
            if previous is None:
                scores.append(0.0)
            else:
                delta = np.abs(hsv - previous).reshape(-1, 3).mean(axis=0)
                scores.append(float(delta.mean()))
            previous = hsv
    finally:
        capture.release()
    if not scores:
        raise WorkerError(f"no frames decoded from {video}")
    if not (fps > 0 and math.isfinite(fps)):
        raise WorkerError(f"no frame rate for {video}")
    return scores, fps


def adaptive_cuts(scores):
    """Frame numbers that start a new shot."""
    cuts = []
    last_cut = 0
    for i in range(WINDOW, len(scores) - WINDOW):
        score = scores[i]
        if score < MIN_CONTENT_VAL:
            continue
        neighbours = scores[i - WINDOW:i] + scores[i + 1:i + 1 + WINDOW]
        average = sum(neighbours) / len(neighbours)
        ratio = score / average if average > 1e-5 else STILL_RATIO
        if ratio >= ADAPTIVE_THRESHOLD and i - last_cut >= MIN_SHOT_FRAMES:
            cuts.append(i)
            last_cut = i
    return cuts


def round_ms(seconds):
    """x * 1000 to the nearest integer, halves away from zero, / 1000."""
    scaled = seconds * 1000.0
    whole = math.floor(abs(scaled) + 0.5)
    return math.copysign(whole, scaled) / 1000.0


def shots_from_cuts(duration, cuts):
    total = round_ms(max(duration, 0.0))
    if total <= 0:
        return []
    bounds = [0.0]
    for cut in cuts:
        c = round_ms(cut)
        if 0 < c < total and c > bounds[-1]:
            bounds.append(c)
    bounds.append(total)
    shots = []
    for i in range(len(bounds) - 1):
        start, end = round_ms(bounds[i]), round_ms(bounds[i + 1])
        shots.append({"id": f"shot_{i + 1:04d}", "start": start, "end": end, "duration": round_ms(end - start)})
    return shots


def write_json_atomic(path, value):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(json.dumps(value, indent=2, ensure_ascii=False))
            out.flush()
            os.fsync(out.fileno())
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def main(argv):
    parser = argparse.ArgumentParser(prog="detect-shots-pyscenedetect")
    parser.add_argument("video")
    parser.add_argument("--output", required=True)
    parser.add_argument("--duration-seconds", type=float, default=None)
    args = parser.parse_args(argv)
    try:
        scores, fps = frame_scores(args.video)
        duration = args.duration_seconds
        if duration is None or not math.isfinite(duration) or duration <= 0:
            duration = len(scores) / fps
        shots = shots_from_cuts(duration, [frame / fps for frame in adaptive_cuts(scores)])
        write_json_atomic(args.output, shots)
    except (WorkerError, OSError) as err:
        sys.stderr.write(f"detect-shots-pyscenedetect: {err}\n")
        return 1
    print(f"detect-shots-pyscenedetect: {len(shots)} shots written to {args.output}", flush=True)
    return 0
