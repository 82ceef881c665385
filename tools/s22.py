"""S22 packets for the tools and tests: the schema, synthetic packets, and
Avro binary encoding by fastavro (one datum, nothing before or after it)."""

import io
import json
import os
import random

import fastavro

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCHEMA_PATH = os.path.join(ROOT, "schema", "S22.avsc")

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
TRIGGER_SYMBOLS = ["TRIGGER_0", "TRIGGER_1"]

# Packet sizes: PDM blocks per packet; each block carries two arrays of
# SAMPLES samples in 0..4095.
SIZES = {"small": 0, "medium": 8, "large": 40}
SAMPLES = 64


def load_schema():
    with open(SCHEMA_PATH) as f:
        return fastavro.parse_schema(json.load(f))


SCHEMA = load_schema()


def encode(record):
    out = io.BytesIO()
    fastavro.schemaless_writer(out, SCHEMA, record)
    return out.getvalue()


# How an encoder may split an int array into Avro's array blocks: one block
# (fastavro's and Java's own), blocks of 8, of random sizes from 1 to 16 and
# from 17 to 63, of a random share of the items left (a block-wise encoder
# with a byte budget), one item a block, and blocks of 1 to 16 counted
# negative, each with its size in bytes.
LAYOUTS = ("one", "eights", "random", "mid", "shares", "ones", "sized")
_INTS = fastavro.parse_schema({"type": "array", "items": "int"})
_LONG = fastavro.parse_schema("long")


def _encoded(schema, value):
    out = io.BytesIO()
    fastavro.schemaless_writer(out, schema, value)
    return out.getvalue()


def blocked_int_array(items, layout, rng):
    """An int array written in blocks of `layout`, each block's items as
    fastavro encodes them (an array of them, less its closing 0)."""
    if layout == "one":
        return _encoded(_INTS, list(items))
    out, at = bytearray(), 0
    while at < len(items):
        n = {"eights": lambda: 8, "random": lambda: rng.randint(1, 16),
             "mid": lambda: rng.randint(17, 63),
             "shares": lambda: rng.randint(1, len(items) - at),
             "ones": lambda: 1, "sized": lambda: rng.randint(1, 16)}[layout]()
        n = min(n, len(items) - at)
        block = _encoded(_INTS, list(items[at:at + n]))[:-1]
        if layout == "sized":
            # The count's own varint, then the items without it.
            count = _encoded(_LONG, n)
            out += _encoded(_LONG, -n) + _encoded(_LONG, len(block) - len(count)) + \
                block[len(count):]
        else:
            out += block
        at += n
    return bytes(out) + _encoded(_LONG, 0)


def _part(fields):
    return fastavro.parse_schema({"type": "record", "name": "S22Part", "namespace": "S22",
                                  "fields": fields})


def encode_in_layout(record, layout, rng):
    """The record as fastavro encodes it, but for its sample arrays, each
    written in blocks of `layout` (Avro's arrays may be written in any
    number of blocks)."""
    with open(SCHEMA_PATH) as f:
        fields = json.load(f)["fields"]
    blocks = record["pdmBlocks"]
    pdm = fields[16]["type"]["items"]
    out = bytearray(_encoded(_part(fields[:16]), record))
    if blocks:
        out += _encoded(_LONG, len(blocks))
        for b in blocks:
            out += _encoded(_part(pdm["fields"][:4]), b)
            out += blocked_int_array(b["samples4"], layout, rng)
            out += blocked_int_array(b["samples5"], layout, rng)
    return bytes(out) + _encoded(_LONG, 0)


def decode(payload):
    return fastavro.schemaless_reader(io.BytesIO(payload), SCHEMA, None)


def packet(telescope_id=1, crc_flag=0, sub_type=0, ssc=0, blocks=(), trigger=0,
           flag10=False, others=(0,) * 10):
    """A packet with the four header fields given; `others` fills fields 4-9,
    11-13 and 15 in that order."""
    o = list(others)
    record = {"telescopeId": telescope_id, "crcFlag": crc_flag,
              "subType": sub_type, "ssc": ssc}
    for i, name in enumerate(["field4", "field5", "field6", "field7",
                              "field8", "field9"]):
        record[name] = o[i]
    record["flag10"] = flag10
    record["field11"], record["field12"], record["field13"] = o[6:9]
    record["triggerType"] = TRIGGER_SYMBOLS[trigger]
    record["field15"] = o[9]
    record["pdmBlocks"] = list(blocks)
    return record


def block(flags=(False, False, False), value3=0, samples4=(), samples5=()):
    return {"flag0": flags[0], "flag1": flags[1], "flag2": flags[2],
            "value3": value3, "samples4": list(samples4),
            "samples5": list(samples5)}


def synthetic(size, ssc, rng):
    """A packet of one of SIZES with random samples in 0..4095."""
    blocks = [block((rng.random() < 0.5, False, True), rng.randrange(4096),
                    [rng.randrange(4096) for _ in range(SAMPLES)],
                    [rng.randrange(4096) for _ in range(SAMPLES)])
              for _ in range(SIZES[size])]
    return packet(telescope_id=rng.randrange(1, 10), sub_type=3, ssc=ssc,
                  blocks=blocks, trigger=ssc % 2)


def flatten(record):
    """The record as numbers in wire order; an array is its size followed by
    its items (the form of tests/data/s22-vectors.txt)."""
    r = record
    out = [r["telescopeId"], r["crcFlag"], r["subType"], r["ssc"],
           r["field4"], r["field5"], r["field6"], r["field7"], r["field8"],
           r["field9"], int(r["flag10"]), r["field11"], r["field12"],
           r["field13"], TRIGGER_SYMBOLS.index(r["triggerType"]),
           r["field15"], len(r["pdmBlocks"])]
    for b in r["pdmBlocks"]:
        out += [int(b["flag0"]), int(b["flag1"]), int(b["flag2"]), b["value3"]]
        for items in (b["samples4"], b["samples5"]):
            out += [len(items)] + list(items)
    return out
