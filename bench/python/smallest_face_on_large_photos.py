"""Which faces detect_faces finds on large photographs, and what one call costs, by smallest_face_height.

The detector looks for faces from smallest_face_height up to about 32 times it (5 octaves); -1 derives the lower
end from each image. On the two phone portraits of the shared collection (faces of some 1,900 pixels) and on a
group photograph scaled up to 12 megapixels (4163 x 2881), prints for each height the faces found, the
heights of the smallest and largest, and the fastest wall and processor time of one detect_faces call (processor
time counts every thread of the process). These are the figures the README's detection advice quotes.

    PYTHONPATH=build/lib QV_MODELS_DIR=../shared/models QV_DATA_DIR=../shared/data \
        /usr/bin/python3 bench/python/smallest_face_on_large_photos.py [--heights 20 40 80 -1] [--repeats 3]
"""
import argparse
import os
import pathlib
import time

import numpy as np

import qvsdk

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA_DIR = pathlib.Path(os.environ.get("QV_DATA_DIR", ROOT.parent / "shared" / "data"))
MODELS_DIR = pathlib.Path(os.environ.get("QV_MODELS_DIR", ROOT.parent / "shared" / "models"))
PORTRAITS = ("conditions/open_eyes_phone_exif6.jpg", "conditions/closed_eyes_phone_exif6.jpg")
GROUP = "groups/friends_cast_t1_1280x886.jpg"
MEGAPIXELS = 12


def make_sdk(height):
    options = qvsdk.ConfigurationOptions()
    options.models_path = str(MODELS_DIR / "sdk")
    options.dbms = qvsdk.NONE
    options.smallest_face_height = height
    return qvsdk.SDK(options)


def scaled_up(sdk, path, megapixels):
    """The photograph scaled up (nearest neighbour) to about `megapixels` million pixels."""
    code, image = sdk.preprocess_image(str(path))
    assert code == qvsdk.NO_ERROR, path
    pixels = image.as_numpy_array()
    factor = (megapixels * 1e6 / (pixels.shape[0] * pixels.shape[1])) ** 0.5
    rows = (np.arange(int(pixels.shape[0] * factor)) / factor).astype(int)
    columns = (np.arange(int(pixels.shape[1] * factor)) / factor).astype(int)
    large = np.ascontiguousarray(pixels[rows][:, columns])
    code, image = sdk.preprocess_image(large, large.shape[1], large.shape[0], qvsdk.bgr)
    assert code == qvsdk.NO_ERROR, code
    return image


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--heights", type=int, nargs="+", default=[20, 40, 80, -1])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    loader = make_sdk(40)
    images = []
    for name in PORTRAITS:
        code, image = loader.preprocess_image(str(DATA_DIR / name))
        assert code == qvsdk.NO_ERROR, name
        images.append((pathlib.Path(name).name, image))
    images.append((f"{pathlib.Path(GROUP).stem} x{MEGAPIXELS} MP", scaled_up(loader, DATA_DIR / GROUP, MEGAPIXELS)))

    print(f"{'image':<36} {'size':>11} {'height':>6} {'faces':>5} {'smallest':>8} {'largest':>8} "
          f"{'wall s':>7} {'cpu s':>7}")
    for height in args.heights:
        sdk = make_sdk(height)
        for name, image in images:
            best_wall = best_cpu = None
            for _ in range(args.repeats):
                wall, cpu = time.perf_counter(), time.process_time()
                faces = sdk.detect_faces(image)
                wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
                best_wall = wall if best_wall is None else min(best_wall, wall)
                best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
            heights = [face.bottom_right.y - face.top_left.y for face in faces]
            size = f"{image.get_width()}x{image.get_height()}"
            print(f"{name:<36} {size:>11} {height:>6} {len(faces):>5} {min(heights, default=0):>8.0f} "
                  f"{max(heights, default=0):>8.0f} {best_wall:>7.2f} {best_cpu:>7.2f}")
        del sdk


if __name__ == "__main__":
    main()
