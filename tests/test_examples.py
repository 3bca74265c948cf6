"""The example programs and the README's code, run as a user would run them."""
import contextlib
import fcntl
import gzip
import importlib.util
import os
import pty
import re
import shlex
import shutil
import signal
import socket
import subprocess
import struct
import sys
import termios
import time
from collections import Counter

import pytest

import pcapfile
from conftest import REPO, SAMPLE, LoTraffic, needs_root

EXAMPLES = os.path.join(REPO, "examples")


def run(name, *args, check=True):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *args],
                          capture_output=True, text=True, check=check, timeout=60)


def start(name, *args):
    """An example running in the background, once it says it is listening."""
    proc = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, name), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stderr.readline().startswith("listening on")
    return proc


def tcpdump(path, *expr, flags=()):
    out = subprocess.run(["tcpdump", "-n", *flags, "-r", path, *expr], capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def tcpdump_count(path, *expr):
    return len(tcpdump(path, *expr))


def send_udp(port, count, payload=b"meter"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        for _ in range(count):
            tx.sendto(payload, ("127.0.0.1", port))
            time.sleep(0.002)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_wiretap_prints_the_shipped_capture_one_line_per_packet():
    lines = run("wiretap.py").stdout.splitlines()
    assert len(lines) == tcpdump_count(SAMPLE) > 10
    assert any(" IP6 ::1" in l for l in lines) and any("ICMP unreachable" in l for l in lines)
    assert all(l.split()[1].count("/") == 1 for l in lines)
    assert run("wiretap.py", "-c", "4").stdout.splitlines() == lines[:4]


def test_wiretap_filters_and_writes(tmp_path):
    expr = ["tcp", "and", "port", "9"]
    assert len(run("wiretap.py", "-r", SAMPLE, *expr).stdout.splitlines()) == tcpdump_count(SAMPLE, *expr)
    out = str(tmp_path / "out.pcap")
    proc = run("wiretap.py", "-w", out, "udp")
    assert tcpdump_count(out) == tcpdump_count(SAMPLE, "udp")
    assert "packets written" in proc.stderr


def test_split_then_merge_gives_back_the_original_packets(tmp_path):
    original = tcpdump(SAMPLE, flags=("-tt", "-xx"))
    stamps = [int(l.split()[0].replace(".", "")) for l in tcpdump(SAMPLE, flags=("-tt",))]
    # By count, by time (windows of 50 ms from the first packet), by filter.
    by_count = run("split_merge.py", "split", "-c", "8", SAMPLE, str(tmp_path / "c")).stdout.split()
    assert [tcpdump_count(p) for p in by_count] == [8, 8, len(stamps) - 16]
    by_time = run("split_merge.py", "split", "-t", "0.05", SAMPLE, str(tmp_path / "t")).stdout.split()
    windows = Counter((s - stamps[0]) // 50_000 for s in stamps)
    assert [tcpdump_count(p) for p in by_time] == [windows[w] for w in sorted(windows)]
    expr = "tcp port 9 or udp"
    match, rest = run("split_merge.py", "split", "-f", expr, SAMPLE, str(tmp_path / "f")).stdout.split()
    assert tcpdump(match, flags=("-tt", "-xx")) == tcpdump(SAMPLE, expr, flags=("-tt", "-xx"))
    # Written and merged through gzip as through plain files.
    packed = run("split_merge.py", "split", "-z", "-c", "8", SAMPLE, str(tmp_path / "z")).stdout.split()
    with gzip.open(packed[0]) as unpacked, open(by_count[0], "rb") as plain:
        assert unpacked.read() == plain.read()
    by_count[0] = packed[0]
    for n, parts in enumerate((by_count[::-1], by_time, [rest, match])):
        merged = str(tmp_path / f"m{n}.pcap")
        assert run("split_merge.py", "merge", merged, *parts).stdout.startswith(f"{len(stamps)} packets")
        assert tcpdump(merged, flags=("-tt", "-xx")) == original
    bad = run("split_merge.py", "merge", str(tmp_path / "x.pcap"), SAMPLE, "missing.pcap", check=False)
    assert bad.returncode == 1 and "missing.pcap" in bad.stderr


def on_terminal(name, *args):
    """Runs an example with standard error on a terminal of 24 x 80: its exit status and what it wrote there."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    proc = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, name), *args], stdout=subprocess.DEVNULL,
                            stderr=slave)
    os.close(slave)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the example is gone, and the terminal with it
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    return proc.wait(timeout=60), shown.decode(errors="replace")


def test_examples_over_many_files_show_progress_on_a_terminal_only(tmp_path):
    parts = run("split_merge.py", "split", "-c", "8", SAMPLE, str(tmp_path / "p")).stdout.split()
    status, shown = on_terminal("parallel.py", "-j", "2", SAMPLE, *parts)
    assert status == 0 and f"/{len(parts) + 1} [" in shown and "file/s" in shown
    status, shown = on_terminal("split_merge.py", "merge", str(tmp_path / "m.pcap"), *parts)
    assert status == 0 and "packet/s" in shown
    status, shown = on_terminal("archive.py", "--loop", str(tmp_path))  # the parts and m.pcap
    assert status == 0 and f"/{len(parts) + 1} [" in shown and "file/s" in shown
    # Output that goes to a pipe gets no bar.
    assert run("split_merge.py", "merge", str(tmp_path / "n.pcap"), *parts).stderr == ""


def protocol_totals(line):
    """{protocol: (packets, bytes)} from a meter line."""
    return {name: (int(p), int(b)) for name, p, b in re.findall(r"\b([a-z]+[0-9]?) (\d+)/(\d+)", line)}


def test_meter_counts_each_protocol_of_a_file_as_tcpdump_does():
    *lines, total = run("meter.py", "-r", SAMPLE, "-s", "0.05").stdout.splitlines()
    assert len(lines) == 3 and total.startswith("total")
    expected = {}
    for name in ("tcp", "udp", "icmp", "icmp6"):
        frames = tcpdump(SAMPLE, name, flags=("-e",))
        sizes = [int(re.search(r"length (\d+):", l).group(1)) for l in frames]
        expected[name] = (len(frames), sum(sizes))
    assert protocol_totals(total) == expected
    per_line = Counter()
    for line in lines:
        for name, (packets, _) in protocol_totals(line).items():
            per_line[name] += round(packets * 0.05)
    assert per_line == {name: packets for name, (packets, _) in expected.items()}


@needs_root
def test_meter_on_lo_counts_what_was_sent_and_stops_on_ctrl_c_or_by_itself():
    port = free_udp_port()
    frame = 14 + 20 + 8 + len(b"meter")
    proc = start("meter.py", "-i", "lo", "-s", "0.2", "udp", "port", str(port))
    send_udp(port, 40)
    time.sleep(0.6)  # the kernel hands over the last block after 100 ms
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    *lines, total = out.splitlines()
    assert lines and all("dropped" in l for l in lines)
    assert protocol_totals(total) == {"udp": (40, 40 * frame)}
    proc = start("meter.py", "-i", "lo", "-s", "0.2", "-n", "2", "udp", "port", str(port))
    out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    assert len(out.splitlines()) == 3 and out.splitlines()[-1].startswith("total")


# The same program under asyncio (async for) and under trio (its own waits
# on getfd() with non-blocking reads).
@needs_root
@pytest.mark.parametrize("example", ["async_reader.py", pytest.param("async_trio.py", marks=pytest.mark.skipif(
    importlib.util.find_spec("trio") is None, reason="trio is not installed"))])
def test_async_examples_print_the_packets_sent_and_stop_by_count_or_time(example):
    port = free_udp_port()
    proc = start(example, "-i", "lo", "-c", "10", "-t", "30", "udp", "port", str(port))
    send_udp(port, 10, b"asyncio")
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    lines = out.splitlines()
    assert len(lines) == 10 and all(l.endswith(f"> 127.0.0.1.{port}: UDP length 7") for l in lines)
    began = time.monotonic()
    proc = start(example, "-i", "lo", "-t", "0.5", "udp", "port", str(port))
    out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0 and out == "" and time.monotonic() - began < 5


def test_parallel_adds_up_many_files_as_tcpdump_counts_them(tmp_path, capture):
    made = capture([pcapfile.udp_frame(b"u" * n) for n in range(5)])
    copy = shutil.copy(SAMPLE, tmp_path / "copy.pcap")
    broken = tmp_path / "broken.pcap"
    broken.write_bytes(b"not a capture file")
    files = [SAMPLE, str(copy), str(made), str(broken)]
    proc = run("parallel.py", "-j", "2", *files, check=False)
    assert proc.returncode == 1 and proc.stderr.strip().startswith(f"{broken}:")
    rows = {l.split()[0]: int(l.split()[1]) for l in proc.stdout.splitlines()[2:]}
    readable = files[:3]
    assert rows == {name: sum(tcpdump_count(f, name) for f in readable) for name in ("tcp", "udp", "icmp", "icmp6")}
    assert proc.stdout.startswith(f"{sum(map(tcpdump_count, readable))} packets")
    assert "3 file(s) read" in proc.stdout
    only_udp = run("parallel.py", "-f", "udp").stdout.splitlines()
    assert only_udp[0].startswith(f"{tcpdump_count(SAMPLE, 'udp')} packets") and only_udp[2].startswith("udp")


@pytest.mark.skipif(any(importlib.util.find_spec(n) is None for n in ("duckdb", "distributed")),
                    reason="DuckDB or Dask's distributed is not installed for this interpreter")
def test_archive_summarises_a_folder_as_tcpdump_counts_it_in_duckdb_on_dask_and_in_a_loop(tmp_path):
    shutil.copy(SAMPLE, tmp_path / "loopback.pcap")
    fragment = pcapfile.ether(0x86DD, pcapfile.ipv6(44, bytes([17, 0, 0, 0, 0, 0, 0, 7]) + pcapfile.udp(5, 53, b"f")))
    files = [str(tmp_path / "loopback.pcap"), pcapfile.write(tmp_path / "mixed.pcap", pcapfile.mixed_frames() + [fragment])]
    (tmp_path / "notes.txt").write_text("not a capture")
    duckdb, dask, loop = (run("archive.py", *flags, str(tmp_path)).stdout
                          for flags in ((), ("--dask", "--workers", "2"), ("--loop",)))
    assert duckdb == dask == loop
    def packets(*expr):   # one line each, where a packet is also given lines of its own
        return [line for path in files for line in tcpdump(path, *expr, flags=("-nn", "-e", "-tt")) if line[0].isdigit()]
    lines = duckdb.splitlines()
    assert lines[0] == f"{len(packets())} packets, " + lines[0].split(", ", 1)[1]
    rows = {line.split()[0]: line.split()[1:] for line in lines[2:]}
    for name in ("tcp", "udp", "icmp", "icmp6", "arp"):
        frames = packets(name)
        sizes = [int(re.search(r"length (\d+):", line).group(1)) for line in frames]
        stamps = sorted(line.split()[0] for line in frames)
        first, last = (time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(int(s.split(".")[0]))) + f".{s.split('.')[1]}000"
                       for s in (stamps[0], stamps[-1]))
        assert rows[name] == [str(len(frames)), str(sum(sizes)), *first.split(), *last.split()], name
    talkers = lines[lines.index(next(line for line in lines if line.startswith("top talkers"))) + 1:]
    assert len(talkers) == 5
    for line in talkers:
        address, count, size = line.split()
        frames = packets("ip6" if ":" in address else "ip", "src", address)
        assert [int(count), int(size)] == [len(frames), sum(int(re.search(r"length (\d+):", f).group(1)) for f in frames)]
    (tmp_path / "broken.pcap").write_bytes(b"not a capture file")
    refused = run("archive.py", str(tmp_path), check=False)
    assert refused.returncode == 1 and refused.stderr.startswith(f"{tmp_path / 'broken.pcap'}:")


def test_bpf_example_counts_what_tcpdump_counts():
    out = run("bpf.py", "-r", SAMPLE, "udp").stdout
    assert out.strip() == f"{tcpdump_count(SAMPLE, 'udp')} of {tcpdump_count(SAMPLE)} packets match"


# ---------------------------------------------------------------------------
# The README and the pages of the documentation: every block runs as
# written; the transcripts say what happens.

def readme_blocks(page="README.md"):
    """(language, code, line) of each fenced block of the README, or of another page."""
    blocks, language, lines = [], None, []
    with open(os.path.join(REPO, page)) as readme:
        for n, line in enumerate(readme, 1):
            if line.startswith("```") and language is None:
                language, first, lines = line[3:].strip(), n + 1, []
            elif line.startswith("```"):
                blocks.append((language, "".join(lines), first))
                language = None
            elif language is not None:
                lines.append(line)
    return blocks


BLOCKS = readme_blocks()
# The pages of the documentation run the same way.
PAGES = ["README.md"] + sorted(os.path.relpath(os.path.join(folder, name), REPO)
                               for folder, _, names in os.walk(os.path.join(REPO, "docs"))
                               for name in names if name.endswith(".md") and "_build" not in folder)
PAGE_BLOCKS = [(page, *block) for page in PAGES for block in readme_blocks(page)]
PYTHON = [pytest.param(code, id=f"{page}:{line}") for page, language, code, line in PAGE_BLOCKS
          if language == "python"]


def test_readme_opens_with_the_two_commands_and_every_block_is_labelled():
    assert BLOCKS[0][0] == "sh" and [l.split("#")[0].strip() for l in BLOCKS[0][1].splitlines()] == [
        "make demo", "make test"]
    # An unlabelled block would run nowhere; {name} blocks are the site's directives.
    labels = {language for _, language, _, _ in PAGE_BLOCKS if not language.startswith("{")}
    assert labels == {"python", "sh", "console"}
    # The README's links reach the pages and files they name.
    targets = re.findall(r"\]\(([^)#]+)", open(os.path.join(REPO, "README.md")).read())
    assert targets and [t for t in targets if not os.path.exists(os.path.join(REPO, t))] == []


@pytest.mark.parametrize("code", PYTHON)
def test_readme_python_block_runs(code):
    # A library that has no build for this interpreter (polars or DuckDB on
    # the free-threaded one) leaves its block to the others.
    for name in re.findall(r"^import (\w+)", code, re.M):
        if importlib.util.find_spec(name) is None:
            pytest.skip(f"{name} is not installed for this interpreter")
    live = "open_live(" in code or "create(" in code
    if live and os.geteuid() != 0:
        pytest.skip("live capture needs root")
    with LoTraffic() if live else contextlib.nullcontext():
        proc = subprocess.run([sys.executable, "-c", code], cwd=REPO, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout


def test_readme_transcripts_show_what_the_commands_print(tmp_path):
    transcripts = [code for _, language, code, _ in PAGE_BLOCKS if language == "console"]
    assert transcripts
    for transcript in transcripts:
        text = transcript.replace("/tmp/", f"{tmp_path}/")
        for command, expected in re.findall(r"^\$ (.*)\n((?:(?!\$ ).*\n)*)", text, re.M):
            argv = shlex.split(command)
            assert argv[0] == ".venv/bin/python"
            proc = subprocess.run([sys.executable, *argv[1:]], cwd=REPO, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, timeout=60)
            assert proc.stdout == expected, command


@needs_root
def test_wiretap_in_immediate_mode_prints_each_packet():
    with LoTraffic() as traffic:
        lines = run("wiretap.py", "-i", "lo", "--immediate", "-c", "2", "udp", "dst", "port", str(traffic.port))
    pattern = rf" 54/54 IP 127\.0\.0\.1\.\d+ > 127\.0\.0\.1\.{traffic.port}: UDP length 12$"
    assert [bool(re.search(pattern, line)) for line in lines.stdout.splitlines()] == [True, True]
