"""Which faces the embedded detector finds, by face detection filter and smallest_face_height.

Counts the ORL portraits (400 grey photographs of 92 x 112 pixels, one face each, some 50 to 70 pixels from brow
to chin) in which detect_faces finds a face, and the faces it finds in the group photographs, for every
FACEDETECTIONFILTER at each smallest_face_height given; also the height of the smallest face found. These are the
figures the documentation of smallest_face_height quotes.

    PYTHONPATH=build/lib QV_MODELS_DIR=../shared/models QV_DATA_DIR=../shared/data \
        /usr/bin/python3 bench/python/smallest_face_by_filter.py [--heights 40 20]
"""
import argparse
import os
import pathlib

import qvsdk

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA_DIR = pathlib.Path(os.environ.get("QV_DATA_DIR", ROOT.parent / "shared" / "data"))
MODELS_DIR = pathlib.Path(os.environ.get("QV_MODELS_DIR", ROOT.parent / "shared" / "models"))
GROUPS = ("graduation_small_faces_640x480.jpg", "friends_cast_t1_1280x886.jpg", "escalator_crowd_1920x1080.jpg")


def make_sdk(detection_filter, height):
    options = qvsdk.ConfigurationOptions()
    options.models_path = str(MODELS_DIR / "sdk")
    options.dbms = qvsdk.NONE
    options.fd_filter = detection_filter
    options.smallest_face_height = height
    return qvsdk.SDK(options)


def face_height(face):
    return face.bottom_right.y - face.top_left.y


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--heights", type=int, nargs="+", default=[40, 20])
    args = parser.parse_args()

    portraits = sorted((DATA_DIR / "training" / "orl_faces").glob("s*/*.pgm"))
    filters = [qvsdk.HIGH_RECALL, qvsdk.BALANCED, qvsdk.HIGH_PRECISION, qvsdk.UNFILTERED]
    print(f"{'filter':<15} {'height':>6} {'ORL found':>10} {'smallest':>8}  " +
          "  ".join(f"{name[:24]:>24}" for name in GROUPS))
    for height in args.heights:
        for detection_filter in filters:
            sdk = make_sdk(detection_filter, height)
            found = 0
            smallest = None
            for path in portraits:
                code, image = sdk.preprocess_image(str(path))
                assert code == qvsdk.NO_ERROR, path
                faces = sdk.detect_faces(image)
                found += bool(faces)
                for face in faces:
                    smallest = face_height(face) if smallest is None else min(smallest, face_height(face))
            groups = []
            for name in GROUPS:
                code, image = sdk.preprocess_image(str(DATA_DIR / "groups" / name))
                assert code == qvsdk.NO_ERROR, name
                faces = sdk.detect_faces(image)
                least = min((face_height(face) for face in faces), default=0)
                groups.append(f"{len(faces):>3} faces, least {least:5.1f}")
            print(f"{detection_filter.name:<15} {height:>6} {found:>6}/{len(portraits):<3} {smallest or 0:>8.1f}  " +
                  "  ".join(f"{text:>24}" for text in groups))
            del sdk


if __name__ == "__main__":
    main()
