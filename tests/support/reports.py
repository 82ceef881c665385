"""What a run reports: its JSON report, checked against its schema, and the
sequence figures it gives beside the producer's account."""

import json
import os
import re

import jsonschema

from support.processes import ROOT


def schema(name):
    """One of schema/'s JSON Schemas."""
    with open(os.path.join(ROOT, "schema", name)) as f:
        return json.load(f)


# The run report's.
SCHEMA = schema("run-report.schema.json")


def report(path):
    """The JSON report at `path`, valid by its schema."""
    with open(path) as f:
        data = json.load(f)
    jsonschema.validate(data, SCHEMA)
    return data


# The producer's account per source (tools/s22-produce), and the figures it
# gives, in the order the program's sequence lines and reports give them.
PRODUCER_TRUTH = re.compile(
    r"s22-produce: source TelescopeID (\d+)(?: SubType (\d+))?: sent (\d+), "
    r"dropped \d+, missing (\d+), duplicated (\d+), reordered (\d+), "
    r"restarts (\d+), SSC (\d+)\.\.(\d+)$")
SEQUENCE_FIELDS = ("packets", "missing", "duplicated", "reordered", "restarts", "firstSsc",
                   "highestSsc")


def producer_truth(lines):
    """What the producer says it delivered, per source, as the program
    would state it: {(telescope, subtype): {field: value}}."""
    truth = {}
    for line in lines:
        m = PRODUCER_TRUTH.match(line)
        if m:
            t, j, *values = m.groups()
            truth[(int(t), int(j) if j is not None else None)] = dict(
                zip(SEQUENCE_FIELDS, map(int, values)))
    return truth


def sequence_figures(sequence):
    """A report's (or a merge's) sequence section per source, keyed as
    producer_truth keys it."""
    return {(s["telescopeId"], s.get("subType")): {k: s[k] for k in SEQUENCE_FIELDS}
            for s in sequence["sources"]}
