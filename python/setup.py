# SPDX-License-Identifier: MIT
# The metadata is in setup.cfg.
from setuptools import setup

setup()
