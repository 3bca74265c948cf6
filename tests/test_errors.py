"""Errors a program can branch on: libpcap's status as .code, the class named
for it, and activation's warnings, against libpcap itself through ctypes."""
import ctypes
import json
import pickle
import re
import shutil
import subprocess
import sys

import pytest

import pcapfile
import wirelet
from conftest import ROOT, in_netns, needs_root

# libpcap's word on opening a device: the status of its activation, and
# pcap_open_live()'s message; beside it, what open_live() raised. Run here
# and in children.
ORACLE = """
import ctypes, ctypes.util, json, wirelet
pcap = ctypes.CDLL(ctypes.util.find_library("pcap"))
pcap.pcap_create.restype = pcap.pcap_open_live.restype = ctypes.c_void_p
pcap.pcap_activate.argtypes = pcap.pcap_close.argtypes = [ctypes.c_void_p]
pcap.pcap_geterr.argtypes, pcap.pcap_geterr.restype = [ctypes.c_void_p], ctypes.c_char_p


def libpcap(device):
    errbuf = ctypes.create_string_buffer(256)
    handle = pcap.pcap_create(device.encode(), errbuf)
    status = pcap.pcap_activate(handle)
    pcap.pcap_close(handle)
    handle = pcap.pcap_open_live(device.encode(), 128, 0, 100, errbuf)
    return [status, errbuf.value.decode(errors="replace")], handle and pcap.pcap_close(handle)


def ours(device):
    try:
        wirelet.open_live(device, 128, 0, 100).close()
    except wirelet.PcapError as e:
        return [type(e).__name__, e.code, str(e), isinstance(e, PermissionError)]
"""
exec(ORACLE)
CLASSES = {-3: "NotActivatedError", -4: "ActivatedError", -5: "NoSuchDeviceError", -6: "RfmonNotSupportedError",
           -8: "PermissionDeniedError", -9: "InterfaceNotUpError", -10: "TstampNotSupportedError",
           -11: "PromiscPermissionDeniedError", -12: "TstampNotSupportedError"}


def assert_libpcap_s(found):
    (status, message), (name, code, text, permission) = found
    assert (name, code, text) == (CLASSES.get(status, "PcapError"), status, message)
    assert permission == (status in (-8, -11))


def test_constants_texts_and_classes():
    with open("/usr/include/pcap/pcap.h") as f:
        defined = dict(re.findall(r"^#define (PCAP_(?:ERROR|WARNING)\w*)\s+\(?(-?\d+)\)?", f.read(), re.M))
    statuses = {n: getattr(wirelet, n) for n in dir(wirelet) if n.startswith(("PCAP_ERROR", "PCAP_WARNING"))}
    assert statuses == {n: int(v) for n, v in defined.items()} and len(statuses) == 15
    pcap.pcap_statustostr.restype = ctypes.c_char_p
    for status in (*statuses.values(), 0, 99, -(2**31)):
        assert wirelet.statustostr(status) == pcap.pcap_statustostr(status).decode()
    for bad, exc in (((), TypeError), (("1",), TypeError), ((2**31,), OverflowError)):
        with pytest.raises(exc):
            wirelet.statustostr(*bad)
    assert wirelet.PcapError.__bases__ == (Exception,) and wirelet.PcapError.code is None
    assert wirelet.PcapWarning.__bases__ == (UserWarning,) and wirelet.PcapWarning.code is None
    assert all(issubclass(getattr(wirelet, name), wirelet.PcapError) for name in CLASSES.values())
    # OSError's layout under PcapError's, and its str() of one argument.
    error = wirelet.PromiscPermissionDeniedError("eth9: denied")
    error.code = -11
    again = pickle.loads(pickle.dumps(error))
    assert (type(again), str(again), again.code, again.errno) == (type(error), "eth9: denied", -11, None)


def test_every_status_raises_its_class_with_libpcap_s_message(shim):
    # libpcap's own pcap_open_live() meets the same stand-in activation.
    out, _ = shim("activate:-1", ORACLE + "import os\nfor status in range(-12, 0):\n"
                  "    os.environ['WIRELET_SHIM'] = f'activate:{status}:shim says {status}'\n"
                  "    print(json.dumps([[status, libpcap('lo')[0][1]], ours('lo')]))\n")
    for line in out.splitlines():
        assert_libpcap_s(json.loads(line))


def test_no_such_device():
    # libpcap's buffer cuts the second name inside a character: replaced.
    for device in ("nosuchdev0", "é" * 130):
        assert_libpcap_s((libpcap(device)[0], ours(device)))


@pytest.mark.skipif(ROOT and not shutil.which("setpriv"), reason="setpriv (util-linux) drops the capability")
def test_permission_denied_is_a_permission_error():
    code = ORACLE + ("print(json.dumps([libpcap('lo')[0], ours('lo')]))\n"
                     "try:\n    wirelet.open_live('lo', 128, 0, 100)\nexcept PermissionError as e:\n    print(e.code)\n")
    # Root keeps its uid but loses the capabilities to capture.
    drop = ["setpriv", "--bounding-set=-net_raw,-net_admin", "--inh-caps=-all"] if ROOT else []
    out = subprocess.run([*drop, sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    found, caught = out.stdout.splitlines()
    assert_libpcap_s(json.loads(found))
    assert int(caught) == wirelet.PCAP_ERROR_PERM_DENIED


@needs_root
def test_interface_not_up(netns):
    subprocess.run(["ip", "-n", netns, "link", "set", "wlb", "down"], check=True)
    assert_libpcap_s(in_netns(netns, ORACLE + "print(json.dumps([libpcap('wlb')[0], ours('wlb')]))"))


def test_refusals_of_a_handle_never_activated(tmp_path):
    handle = pcap.pcap_create(b"lo", ctypes.create_string_buffer(256))
    stats = pcap.pcap_stats(ctypes.c_void_p(handle), ctypes.create_string_buffer(64))
    said, unset = pcap.pcap_geterr(handle).decode(), wirelet.statustostr(stats)
    tstamp_type = pcap.pcap_set_tstamp_type(ctypes.c_void_p(handle), wirelet.PCAP_TSTAMP_ADAPTER)
    pcap.pcap_close(handle)
    with wirelet.create("lo") as r:
        for call, text in ((r.stats, said), (lambda: r.loop(1, print), said), (r.list_datalinks, unset),
                           (r.getnonblock, unset), (lambda: r.setdirection(wirelet.PCAP_D_IN), unset),
                           # libpcap's compiler and pcap_dump_open() say PCAP_ERROR for it.
                           (lambda: r.setfilter("udp"), "not-yet-activated pcap_t passed to pcap_compile"),
                           (lambda: r.dump_open(str(tmp_path / "x")),
                            f"{tmp_path / 'x'}: not-yet-activated pcap_t passed to pcap_dump_open")):
            with pytest.raises(wirelet.NotActivatedError) as raised:
                call()
            assert (raised.value.code, str(raised.value)) == (stats, text) == (-3, text)
        # The settings hand their statuses back.
        assert r.set_tstamp_type(wirelet.PCAP_TSTAMP_ADAPTER) == tstamp_type == wirelet.PCAP_WARNING_TSTAMP_TYPE_NOTSUP
        assert r.set_tstamp_precision(2) == wirelet.PCAP_ERROR_TSTAMP_PRECISION_NOTSUP


def test_libpcap_failures_without_a_status_are_pcap_error_and_the_module_s_own_none(capture, tmp_path):
    path = capture([pcapfile.udp_frame()])
    with open(path, "ab") as f:
        f.write(b"\0" * 5)
    with wirelet.open_offline(path) as r:
        header, data = r.next()
        with pytest.raises(wirelet.PcapError, match="^truncated dump file") as raised:
            r.next()
        assert type(raised.value) is wirelet.PcapError and raised.value.code == wirelet.PCAP_ERROR
        dumper = r.dump_open(str(tmp_path / "out.pcap"))
        dumper.close()
        with pytest.raises(wirelet.PcapError, match="^Dumper is already closed.$") as raised:
            dumper.dump(header, data)
        assert raised.value.code is None


@needs_root
def test_activation_warnings(shim):
    out, _ = shim("activate:2:shim: no promiscuous mode", """import os, warnings
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter('always')
    wirelet.open_live('lo', 128, 0, 100).close()
    r = wirelet.create('lo')
    print(r.activate(), *[(w.category.__name__, w.message.code, str(w.message), w.filename) for w in seen])
warnings.filterwarnings('error', category=wirelet.PcapWarning)
os.environ['WIRELET_SHIM'] = 'activate:3'
before = len(os.listdir('/proc/self/fd'))
for _ in range(20):
    try:
        wirelet.open_live('lo', 128, 0, 100)
    except wirelet.PcapWarning as e:
        error = (e.code, str(e))
print(*error, len(os.listdir('/proc/self/fd')) - before)
try:
    r.close(); r = wirelet.create('lo'); r.activate()
except wirelet.PcapWarning as e:
    print(e.code, r.datalink())
""")
    shown, raised, activated = out.splitlines()
    # Shown as the caller's, with libpcap's text.
    assert shown == "2" + " ('PcapWarning', 2, 'shim: no promiscuous mode', '<string>')" * 2
    # Without text from libpcap, statustostr's; the handle closed, or left activated.
    assert raised == f"3 {wirelet.statustostr(3)} 0"
    assert activated == f"3 {wirelet.DLT_EN10MB}"
