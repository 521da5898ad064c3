#!/usr/bin/env python3
"""The tables of bench/road_bench.sh from the artifacts of a run:

    road_report.py ARTIFACTS [LOAD_BEFORE LOAD_AFTER PROGRAM]

ARTIFACTS holds marks.txt (one line per start, "start RUN KIND SPAWN_MS",
and per dictation, "dictation RUN LABEL PRESS_MS STARTED_MS STOP_MS
TEXT_MS"), each run's console log RUN.stdout and its events RUN.events
("<ms> <name> <payload>"). Every stage is the first log line of its kind
after the mark; min and median over the runs, in ms."""
import datetime
import os
import re
import statistics
import sys

# Waits the dictation's own rules fix on the stop -> text road before the
# text can land: the 300 ms double-tap window, the workflow's 100 ms and
# 50 ms pauses around the panel's hide, the hide's own 150 ms pause, and the
# 30 ms pause after the paste chord's Ctrl (the field pastes on the V).
FIXED_STOP_MS = 300 + 100 + 150 + 50 + 30
LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[[a-z]+\] (\S+): (.*)$")
TASK_START = "[RecognitionTask] 🟠 任务启动"
TASK_END = "[RecognitionTask] 🟢 任务完成"


def read_log(path):
    """(ms since the epoch, message) of each line; continuation lines are skipped."""
    lines = []
    with open(path, encoding="utf-8", errors="replace") as source:
        for raw in source:
            found = LINE.match(raw.rstrip("\n"))
            if found:
                at = datetime.datetime.strptime(found.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp() * 1000
                lines.append((at, found.group(3)))
    return lines


def read_events(path):
    events = []
    if os.path.exists(path):
        with open(path, encoding="utf-8", errors="replace") as source:
            for raw in source:
                parts = raw.split(" ", 2)
                if len(parts) >= 2 and parts[0].isdigit():
                    events.append((float(parts[0]), parts[1]))
    return events


def first(lines, after, text, before=float("inf")):
    for at, message in lines:
        if after <= at < before and text in message:
            return at, message
    return None, None


def at(lines, after, text, before=float("inf")):
    return first(lines, after, text, before)[0]


def event_at(events, after, name, before=float("inf")):
    for stamp, event in events:
        if after <= stamp < before and event == name:
            return stamp
    return None


def recognition_within(lines, begin, end):
    """Milliseconds of recognition tasks running inside [begin, end]."""
    total, started = 0.0, None
    for stamp, message in lines:
        if TASK_START in message:
            started = stamp
        elif TASK_END in message and started is not None:
            total += max(0.0, min(stamp, end) - max(started, begin))
            started = None
    return total


class Table:
    def __init__(self):
        self.groups = {}

    def add(self, group, name, value):
        if value is not None:
            self.groups.setdefault(group, {}).setdefault(name, []).append(value)

    def span(self, group, name, begin, end):
        if begin is not None and end is not None:
            self.add(group, name, end - begin)


def start_rows(table, lines, kind, spawn):
    group = f"start ({kind}), ms from the spawn"
    stamp = first(lines, spawn, "[启动] 主窗口首帧已绘制, 时间: ")[1]
    painted = float(stamp.rsplit(" ", 1)[1]) if stamp else None
    for name, text in [
        ("first log line", "[STARTUP]"),
        ("setup done", "[STARTUP] ===== Setup 阶段完成"),
        ("main window shown", "[STARTUP] Main window page loaded, showing window"),
    ]:
        table.span(group, name, spawn, at(lines, spawn, text))
    table.span(group, "main window's first paint", spawn, painted)
    # Its own duration: the voice-activity model and the audio library's
    # device scan, which the first key press no longer waits for.
    preinit = first(lines, spawn, "[AsyncInit] 预初始化音频捕获完成, 耗时: ")[1]
    if preinit:
        table.add(group, "audio pre-initialisation (its own ms: model, device scan)",
                  float(preinit.rsplit(" ", 1)[1].rstrip("ms")))
    for name, text in [
        ("app-ready", "[AsyncInit] 收到前端 app-ready 事件"),
        ("key-hook listening", "[initializeKeyhook] Completed successfully"),
        ("global model preloaded", "[AsyncInit] 预加载完成"),
    ]:
        table.span(group, name, spawn, at(lines, spawn, text))


def dictation_rows(table, lines, events, label, press, started, stop, text):
    group = {"first": "dictation: the first after a cold start",
             "second": "dictation: the second",
             "warm-first": "dictation: the first after a warm start"}.get(label, f"dictation: {label}")
    key_out = event_at(events, press, "keyhook:key-event", stop)
    match = at(lines, press, "🎹 handleShortcutMatch", stop)
    entry = at(lines, press, "start_vad_recording 命令入口", stop)
    device = at(lines, press, "[Capture] 获取默认音频设备", stop)
    opened = at(lines, press, "调用 capture.open() 后", stop)
    emitted = at(lines, press, "[TIMING] Emitted recording-started event", stop)
    table.add(group, "key press -> \"recording-started\"", started - press)
    # Both stamped as the event reader gets them, so the delivery to the
    # reader cancels out: what is left is the program's own, without
    # xdotool's start (the key-hook's part before its event is some µs).
    table.span(group, "key event -> \"recording-started\" (the program's own)", key_out, started)
    for name, begin, end in [
        ("  press -> key event out of the key-hook", press, key_out),
        ("  key event -> the page's shortcut match", key_out, match),
        ("  match -> start_vad_recording", match, entry),
        ("  start_vad_recording -> default device found", entry, device),
        ("  device found -> stream playing", device, opened),
        ("  stream playing -> \"recording-started\" sent", opened, emitted),
        ("  sent -> event reader", emitted, started),
    ]:
        table.span(group, name, begin, end)

    stop_key = event_at(events, stop, "keyhook:key-event")
    stop_match = at(lines, stop, "🎹 handleShortcutMatch")
    stop_entry = at(lines, stop, "[Capture] Stopping VAD recording...")
    loop_stop = at(lines, stop, "[Capture] Stop command received")
    returned = at(lines, stop, "[Capture] capture.stop() returned")
    closed = at(lines, stop, "[Capture] Microphone stream closed")
    fetched = at(lines, stop, "Timing - 语音识别")
    hide = at(lines, stop, "[HIDE] hide_float_panel called by: workflow-complete")
    hidden = at(lines, stop, "hidden successfully (caller: workflow-complete)")
    insert = at(lines, stop, "[simulate_input] START")
    keys = at(lines, stop, "[simulate_input] Using ")
    recognition = recognition_within(lines, stop_entry or stop, closed or text)
    table.add(group, "stop press -> text in the field", text - stop)
    table.span(group, "stop key event -> text in the field (without xdotool's start)", stop_key, text)
    table.add(group, "  recognition the stop waited for", recognition)
    table.add(group, f"  the road's own (less recognition and the {FIXED_STOP_MS} ms of fixed waits)",
              text - stop - recognition - FIXED_STOP_MS)
    for name, begin, end in [
        ("  stop press -> key event out of the key-hook", stop, stop_key),
        ("  stop key event -> the page's shortcut match", stop_key, stop_match),
        ("  match -> stop_vad_recording (300 ms tap window)", stop_match, stop_entry),
        ("  stop_vad_recording -> the audio loop takes Stop", stop_entry, loop_stop),
        ("  loop's Stop -> samples back", loop_stop, returned),
        ("  samples back -> device closed", returned, closed),
        ("  device closed -> the page has the text", closed, fetched),
        ("  text -> hide asked (100 ms pause)", fetched, hide),
        ("  hide asked -> hidden (150 ms pause)", hide, hidden),
        ("  hidden -> insertion starts (50 ms pause)", hidden, insert),
        ("  insertion starts -> paste keys", insert, keys),
        ("  paste keys -> text in the field (30 ms pause)", keys, text),
    ]:
        table.span(group, name, begin, end)


def main():
    folder = sys.argv[1]
    load_before, load_after, program = (sys.argv[2:5] + ["?", "?", "?"])[:3]
    logs, events = {}, {}
    table = Table()
    starts = 0
    for mark in (line.split() for line in open(os.path.join(folder, "marks.txt"))):
        run = mark[1]
        if run not in logs:
            logs[run] = read_log(os.path.join(folder, f"{run}.stdout"))
            events[run] = read_events(os.path.join(folder, f"{run}.events"))
        if mark[0] == "start":
            starts += 1
            start_rows(table, logs[run], mark[2], float(mark[3]))
        else:
            press, started, stop, text = map(float, mark[3:7])
            dictation_rows(table, logs[run], events[run], mark[2], press, started, stop, text)

    print(f"road_bench: {program}, {starts} starts; load average {load_before} at the start, {load_after} at the end")
    for group, rows in table.groups.items():
        print(f"\n{group}\n")
        print("| stage | runs | min ms | median ms |")
        print("|---|---|---|---|")
        for name, values in rows.items():
            print(f"| {name} | {len(values)} | {min(values):.0f} | {statistics.median(values):.0f} |")


if __name__ == "__main__":
    main()
