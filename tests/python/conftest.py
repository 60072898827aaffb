import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODELS_DIR = pathlib.Path(os.environ.get("QV_MODELS_DIR", ROOT.parent / "shared" / "models"))
DATA_DIR = pathlib.Path(os.environ.get("QV_DATA_DIR", ROOT.parent / "shared" / "data"))


@pytest.fixture(scope="session")
def models_dir():
    return MODELS_DIR


@pytest.fixture(scope="session")
def data_dir():
    return DATA_DIR
