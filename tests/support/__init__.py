"""What the pytest suites share: programs run as a user runs them, the
suite's own brokers, the packets and runs of the end-to-end tests, and
reading what a run reports."""

import os
import sys

# tools/: s22.py, the packet helpers the producer uses too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
