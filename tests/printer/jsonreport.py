#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Reads one document of quarnel --format=json with Python's JSON parser and checks it against the
# schema of docs/JSON.md; given the text output of the same run too, checks that the document
# holds every answer the text holds, in order. Prints the document's signature; any departure is
# printed on standard error with status 1.
#   jsonreport.py JSON [TEXT]
import codecs
import json
import re
import sys

HEX = re.compile(r"^0x[0-9a-f]{16}$")
BUILD_ID = re.compile(r"^([0-9a-f]{2}){1,64}$")
REASONS = {None, "no-map", "other-build", "past-map", "outside-modules", "symbols-only",
           "no-routine"}


def fail(what):
    print("jsonreport: " + what, file=sys.stderr)
    sys.exit(1)


def expect(value, kinds, what):
    if not isinstance(value, kinds) or (isinstance(value, bool) and bool not in
                                        (kinds if isinstance(kinds, tuple) else (kinds,))):
        fail("%s is %r" % (what, value))


def keys(obj, names, what):
    expect(obj, dict, what)
    if set(obj) != set(names):
        fail("%s has the keys %s, not %s" % (what, sorted(obj), sorted(names)))


def main():
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    try:
        doc = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        fail("not JSON: %s" % e)
    keys(doc, ["format", "version", "frames", "source", "left_out", "report", "own_module",
               "modules", "signature"], "the document")
    if doc["format"] != "quarnel-report" or doc["version"] != 1:
        fail("format %r version %r" % (doc["format"], doc["version"]))
    if doc["source"] not in ("addresses", "frame-list"):
        fail("source %r" % doc["source"])
    if doc["left_out"] is not None:
        keys(doc["left_out"], ["count", "after"], "left_out")
        expect(doc["left_out"]["count"], int, "left_out.count")
        expect(doc["left_out"]["after"], int, "left_out.after")
    report = doc["report"]
    keys(report, ["build_id", "module", "signal", "thread", "time"], "report")
    if report["build_id"] is not None and not BUILD_ID.match(report["build_id"]):
        fail("report.build_id %r" % report["build_id"])
    for name in ("module", "time"):
        expect(report[name], (str, type(None)), "report." + name)
    if report["signal"] is not None:
        keys(report["signal"], ["text", "name", "number", "address"], "report.signal")
    if report["thread"] is not None:
        keys(report["thread"], ["text", "id", "name"], "report.thread")
    expect(doc["modules"], list, "modules")
    for i, module in enumerate(doc["modules"]):
        keys(module, ["index", "name", "path", "build_id", "bias", "start", "end"], "a module")
        if module["index"] != i:
            fail("module %d has index %r" % (i, module["index"]))
        for name in ("bias", "start", "end"):
            if not HEX.match(module[name]):
                fail("module.%s %r" % (name, module[name]))
    if doc["own_module"] is not None and not 0 <= doc["own_module"] < len(doc["modules"]):
        fail("own_module %r" % doc["own_module"])
    expect(doc["signature"], str, "signature")
    expect(doc["frames"], list, "frames")
    number = -1
    for frame in doc["frames"]:
        keys(frame, ["number", "index", "module", "module_index", "offset", "exact_pc", "routine",
                     "file", "line", "inline_depth", "inlined", "reason"], "a frame")
        expect(frame["number"], int, "frame.number")
        if frame["number"] <= number:
            fail("frame numbers do not rise: %d after %d" % (frame["number"], number))
        number = frame["number"]
        if not HEX.match(frame["offset"]):
            fail("frame.offset %r" % frame["offset"])
        expect(frame["exact_pc"], bool, "frame.exact_pc")
        expect(frame["inlined"], bool, "frame.inlined")
        expect(frame["line"], int, "frame.line")
        expect(frame["inline_depth"], int, "frame.inline_depth")
        if frame["inlined"] != (frame["inline_depth"] > 0):
            fail("inlined %r at depth %r" % (frame["inlined"], frame["inline_depth"]))
        for name in ("routine", "file", "module"):
            expect(frame[name], (str, type(None)), "frame." + name)
        if frame["reason"] not in REASONS:
            fail("frame.reason %r" % frame["reason"])
    if len(sys.argv) > 2:
        with open(sys.argv[2], "rb") as f:
            compare(doc, f.read())
    sys.stdout.buffer.write(doc["signature"].encode("utf-8") + b"\n")


def shown(error):
    # A byte outside valid UTF-8 as the document shows it: \xHH, upper-case.
    bad = error.object[error.start:error.end]
    return "".join("\\x%02X" % b for b in bad), error.end


codecs.register_error("quarnel", shown)

UNANSWERED = {"no-map": "no map", "other-build": "other build", "past-map": "past the map",
              "outside-modules": "outside every module"}


def text_answers(text):
    # The answers of the tool's lines: (routine line or None, file, line) after the prologue.
    prologue = b"Quarnel v1.0\r\n\n * Loading MPP file\r\n * MPP file loaded\r\n\n"
    if not text.startswith(prologue):
        fail("the text has no prologue: %r" % text[:80])
    answers = []
    routine = None
    for line in text[len(prologue):].split(b"\r\n")[:-1]:
        if line.startswith(b"File: ") and b", Line: " in line:
            name, _, number = line[6:].rpartition(b", Line: ")
            answers.append((routine, name.decode("utf-8", "quarnel"), int(number)))
            routine = None
        else:
            routine = line.decode("utf-8", "quarnel")
    return answers


def compare(doc, text):
    answers = text_answers(text)
    if len(answers) != len(doc["frames"]):
        fail("the text holds %d answers, the document %d frames" % (len(answers),
                                                                     len(doc["frames"])))
    for answer, frame in zip(answers, doc["frames"]):
        reason = frame["reason"]
        if reason in UNANSWERED:
            offset = int(frame["offset"], 16)
            if reason == "outside-modules":
                routine = "0x%016x (%s)" % (offset, UNANSWERED[reason])
            else:
                routine = "%s+0x%x (%s)" % (frame["module"], offset, UNANSWERED[reason])
        elif reason == "no-routine":
            routine = None
        else:
            routine = "??" if frame["routine"] is None else frame["routine"]
        held = (routine, "??" if frame["file"] is None else frame["file"], frame["line"])
        if held != answer:
            fail("frame %d holds %r, the text %r" % (frame["number"], held, answer))


main()
