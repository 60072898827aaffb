import qvsdk


def test_module_imports():
    assert qvsdk.__name__ == "qvsdk"
