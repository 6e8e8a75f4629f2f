import numpy as np
import pytest


@pytest.fixture
def xy():
    """A small two-feature classification set: class 1 exactly when feature 0 >= 2."""
    x = np.array([[0.0, 1.0], [1.0, 2.0], [2.0, 0.5], [3.0, 0.1]] * 5)
    y = np.array([0, 0, 1, 1] * 5)
    return x, y
