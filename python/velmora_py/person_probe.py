"""Person probe: face and body clusters from the keyframes of a work directory.

    person-probe <work_dir>

Reads structured_data/keyframes/*.jpg (the frame id is the file name without ".jpg"; the video
itself is not sampled). Faces are found with OpenCV's frontal-face Haar cascade, bodies with its
built-in HOG people detector. Detections are grouped by a colour descriptor of their crop (a
hue/saturation histogram): each detection joins the most similar earlier cluster when it is
close enough, else starts a new one, so the same keyframes always give the same clusters.

Writes, each file through a temporary file and a rename:
    character_probe_face/characters_visual.json   {"characters": [V01, V02, ...]}
    character_probe_body/persons_visual.json      {"persons": [P01, P02, ...]}
and JPEG crops in the "crops" folder beside each document; "sample_crops" are relative to the
document's folder. Boxes are [x1, y1, x2, y2] in keyframe pixels, shared by faces and bodies.
"""
import json
import os
import sys
import tempfile
from pathlib import Path

import cv2
import numpy as np

FACE_CASCADE = Path("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml")
FACE_MIN_SIZE = 24
BODY_MIN_HEIGHT = 64
# Detection runs on a copy whose longer side is at most this many pixels (HOG over a full-HD
# pyramid takes seconds per frame); boxes are scaled back and crops cut from the original.
DETECT_MAX_SIDE = 960
# Hue/saturation histogram bins of the descriptor.
HUE_BINS = 18
SAT_BINS = 4
# Correlation of two descriptors at or above which two detections show the same person.
SAME_PERSON = 0.75
# Crops written per cluster; every detection still lands in "samples".
MAX_CROPS = 12
JPEG_QUALITY = 90

EXIT_FAILED = 1
EXIT_USAGE = 2


class ProbeError(Exception):
    pass


def keyframes(work_dir):
    folder = work_dir / "structured_data" / "keyframes"
    if not folder.is_dir():
        raise ProbeError(f"keyframe folder not found: {folder}")
    return sorted((p for p in folder.iterdir() if p.suffix == ".jpg" and p.is_file()),
                  key=lambda p: os.fsencode(p.name))


def descriptor(crop):
    hsv = cv2.cvtColor(crop, cv2.COLOR_BGR2HSV)
    hist = cv2.calcHist([hsv], [0, 1], None, [HUE_BINS, SAT_BINS], [0, 180, 0, 256])
    hist = hist.flatten().astype(np.float32)
    total = float(hist.sum())
    return hist / total if total > 0 else hist


def similarity(a, b):
    return float(cv2.compareHist(a, b, cv2.HISTCMP_CORREL))


def detection_copy(image):
    """The image to detect on and the factor that maps its boxes back to the original."""
    longer = max(image.shape[0], image.shape[1])
    if longer <= DETECT_MAX_SIDE:
        return image, 1.0
    factor = longer / DETECT_MAX_SIDE
    size = (max(1, round(image.shape[1] / factor)), max(1, round(image.shape[0] / factor)))
    return cv2.resize(image, size, interpolation=cv2.INTER_AREA), factor


def scaled_boxes(found, factor):
    return [tuple(int(round(v * factor)) for v in box) for box in found]


def detect_faces(cascade, image, factor):
    gray = cv2.equalizeHist(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY))
    found = cascade.detectMultiScale(gray, scaleFactor=1.1, minNeighbors=6,
                                     minSize=(FACE_MIN_SIZE, FACE_MIN_SIZE))
    return scaled_boxes(found, factor)


def detect_bodies(hog, image, factor):
    if image.shape[0] < BODY_MIN_HEIGHT * 2 or image.shape[1] < BODY_MIN_HEIGHT:
        return []
    found, _ = hog.detectMultiScale(image, winStride=(8, 8), padding=(8, 8), scale=1.05)
    return scaled_boxes(found, factor)


class Clusters:
    """Greedy grouping in detection order: a detection joins the most similar cluster (by its
    mean descriptor) when the similarity reaches SAME_PERSON."""

    def __init__(self):
        self.items = []  # {"sum": descriptor sum, "members": [(frame, box, crop image)]}

    def add(self, frame, box, crop):
        desc = descriptor(crop)
        best, best_score = None, SAME_PERSON
        for cluster in self.items:
            score = similarity(desc, cluster["sum"] / len(cluster["members"]))
            if score >= best_score:
                best, best_score = cluster, score
        if best is None:
            best = {"sum": np.zeros_like(desc), "members": [], "number": len(self.items)}
            self.items.append(best)
        best["sum"] += desc
        # Only the first crops are written; later ones need not stay in memory.
        best["members"].append((frame, box, crop if len(best["members"]) < MAX_CROPS else None))

    def ordered(self):
        """Largest first; ties keep the order of first appearance."""
        return sorted(self.items, key=lambda c: -len(c["members"]))


def write_atomic(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def write_probe(folder, document_name, list_key, id_key, prefix, clusters):
    crops_dir = folder / "crops"
    rows, written = [], set()
    for index, cluster in enumerate(clusters.ordered(), start=1):
        cluster_id = f"{prefix}{index:02d}"
        frames, crop_paths, samples = [], [], []
        for n, (frame, (x, y, w, h), crop) in enumerate(cluster["members"], start=1):
            sample = {"frame": frame, "bbox": [x, y, x + w, y + h]}
            if n <= MAX_CROPS:
                name = f"{cluster_id}_{n:03d}.jpg"
                ok, encoded = cv2.imencode(".jpg", crop, [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY])
                if not ok:
                    raise ProbeError(f"cannot encode crop {crops_dir / name}")
                write_atomic(crops_dir / name, encoded.tobytes())
                written.add(name)
                relative = f"crops/{name}"
                frames.append(frame)
                crop_paths.append(relative)
                sample["crop"] = relative
            samples.append(sample)
        rows.append({
            id_key: cluster_id,
            "count": len(cluster["members"]),
            "source_cluster_ids": [cluster["number"]],
            "sample_frames": frames,
            "sample_crops": crop_paths,
            "samples": samples,
        })
    text = json.dumps({list_key: rows}, ensure_ascii=False, indent=2, sort_keys=True)
    write_atomic(folder / document_name, text.encode("utf-8"))
    # Crops of an earlier run that this run did not rewrite would be misread as current.
    if crops_dir.is_dir():
        for old in crops_dir.glob("*.jpg"):
            if old.name not in written and old.name.startswith(prefix):
                old.unlink()
    return len(rows)


def crop_of(image, box):
    x, y, w, h = box
    return image[max(y, 0):y + h, max(x, 0):x + w].copy()


def probe(work_dir):
    frames = keyframes(work_dir)
    cascade = cv2.CascadeClassifier(str(FACE_CASCADE))
    if cascade.empty():
        raise ProbeError(f"cannot load the face cascade {FACE_CASCADE} (install opencv-data)")
    hog = cv2.HOGDescriptor()
    hog.setSVMDetector(cv2.HOGDescriptor_getDefaultPeopleDetector())
    faces, bodies = Clusters(), Clusters()
    for path in frames:
        image = cv2.imread(str(path), cv2.IMREAD_COLOR)
        if image is None:
            sys.stderr.write(f"person-probe: skipping unreadable keyframe {path}\n")
            continue
        frame = path.stem
        small, factor = detection_copy(image)
        for box in detect_faces(cascade, small, factor):
            crop = crop_of(image, box)
            if crop.size:
                faces.add(frame, box, crop)
        for box in detect_bodies(hog, small, factor):
            crop = crop_of(image, box)
            if crop.size:
                bodies.add(frame, box, crop)
    face_count = write_probe(work_dir / "character_probe_face", "characters_visual.json", "characters",
                             "visual_character_id", "V", faces)
    body_count = write_probe(work_dir / "character_probe_body", "persons_visual.json", "persons",
                             "person_visual_id", "P", bodies)
    print(f"person probe: {len(frames)} keyframes, {face_count} face clusters, {body_count} body clusters",
          flush=True)


def main(argv):
    args = list(argv[1:] if argv[:1] == ["--"] else argv)
    if len(args) != 1 or not args[0]:
        sys.stderr.write("usage: person-probe <work_dir>\n")
        return EXIT_USAGE
    try:
        probe(Path(os.path.abspath(args[0])))
    except (ProbeError, OSError) as err:
        sys.stderr.write(f"person-probe: {err}\n")
        return EXIT_FAILED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
