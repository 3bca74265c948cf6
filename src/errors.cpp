// The module's exception and warning classes, and how libpcap's statuses
// become them.
#include "errors.h"
#include "pyglue.h"

#include <cstdio>

#include <cstdarg>
#include <cstring>

PyObject *PcapError = nullptr;
PyObject *BPFError = nullptr;
static PyObject *PcapWarning = nullptr;

// The subclasses of PcapError named for the statuses a program acts on.
// Some statuses come back only from a setter or activate() on Linux with
// libpcap 1.10, which return them; the class is there all the same for
// other systems and for code that checks .code.
struct StatusClass {
    const char *name;
    const char *doc;
    int status, also;  // the statuses it is raised for (also: 0 for none)
    bool permission;   // also a PermissionError, as PEP 3151 does for OSError
    PyObject *type;
};

static StatusClass status_classes[] = {
    {"wirelet.NoSuchDeviceError", "the device does not exist (PCAP_ERROR_NO_SUCH_DEVICE)",
     PCAP_ERROR_NO_SUCH_DEVICE, 0, false, nullptr},
    {"wirelet.PermissionDeniedError", "no permission to capture on the device (PCAP_ERROR_PERM_DENIED)",
     PCAP_ERROR_PERM_DENIED, 0, true, nullptr},
    {"wirelet.PromiscPermissionDeniedError",
     "no permission to capture in promiscuous mode on the device (PCAP_ERROR_PROMISC_PERM_DENIED)",
     PCAP_ERROR_PROMISC_PERM_DENIED, 0, true, nullptr},
    {"wirelet.InterfaceNotUpError", "the device is not up (PCAP_ERROR_IFACE_NOT_UP)", PCAP_ERROR_IFACE_NOT_UP, 0,
     false, nullptr},
    {"wirelet.RfmonNotSupportedError", "the device does not support monitor mode (PCAP_ERROR_RFMON_NOTSUP)",
     PCAP_ERROR_RFMON_NOTSUP, 0, false, nullptr},
    {"wirelet.TstampNotSupportedError",
     "the device does not support the time stamp type or precision asked for (PCAP_ERROR_CANTSET_TSTAMP_TYPE, "
     "PCAP_ERROR_TSTAMP_PRECISION_NOTSUP)",
     PCAP_ERROR_CANTSET_TSTAMP_TYPE, PCAP_ERROR_TSTAMP_PRECISION_NOTSUP, false, nullptr},
    {"wirelet.NotActivatedError", "the handle is not activated (PCAP_ERROR_NOT_ACTIVATED)",
     PCAP_ERROR_NOT_ACTIVATED, 0, false, nullptr},
    {"wirelet.ActivatedError", "the handle is already activated (PCAP_ERROR_ACTIVATED)", PCAP_ERROR_ACTIVATED, 0,
     false, nullptr},
};

// The module's constants give these values whatever the headers say.
static_assert(PCAP_ERROR_NO_SUCH_DEVICE == -5 && PCAP_ERROR_PERM_DENIED == -8
                  && PCAP_ERROR_PROMISC_PERM_DENIED == -11 && PCAP_ERROR_IFACE_NOT_UP == -9
                  && PCAP_ERROR_RFMON_NOTSUP == -6 && PCAP_ERROR_CANTSET_TSTAMP_TYPE == -10
                  && PCAP_ERROR_TSTAMP_PRECISION_NOTSUP == -12 && PCAP_ERROR_NOT_ACTIVATED == -3
                  && PCAP_ERROR_ACTIVATED == -4,
              "libpcap's status values");

// The class for a status: its subclass, else PcapError. Borrowed.
static PyObject *class_for(int status)
{
    for (const StatusClass &c : status_classes) {
        if (c.status == status || (c.also != 0 && c.also == status))
            return c.type;
    }
    return PcapError;
}

static void clear_classes()
{
    Py_CLEAR(PcapError);
    Py_CLEAR(BPFError);
    Py_CLEAR(PcapWarning);
    for (StatusClass &c : status_classes)
        Py_CLEAR(c.type);
}

// A new class name(base) whose instances answer .code, None unless set.
static PyObject *new_class_with_code(const char *name, const char *doc, PyObject *base)
{
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || PyDict_SetItemString(dict.get(), "code", Py_None) < 0)
        return nullptr;
    return PyErr_NewExceptionWithDoc(name, doc, base, dict.get());
}

static int make_classes()
{
    PcapError = new_class_with_code(
        "wirelet.PcapError", "what libpcap refused, with its text; code is its status, None where the module refused",
        nullptr);
    if (PcapError == nullptr)
        return -1;
    for (StatusClass &c : status_classes) {
        Ref bases = Ref::steal(c.permission ? PyTuple_Pack(2, PcapError, PyExc_PermissionError)
                                            : PyTuple_Pack(1, PcapError));
        if (!bases)
            return -1;
        c.type = PyErr_NewExceptionWithDoc(c.name, c.doc, bases.get(), nullptr);
        if (c.type == nullptr)
            return -1;
    }
    BPFError = PyErr_NewExceptionWithDoc("wirelet.BPFError", "a filter that BPFProgram() cannot compile or run",
                                         nullptr, nullptr);
    PcapWarning = new_class_with_code("wirelet.PcapWarning", "a warning status from libpcap's activation",
                                      PyExc_UserWarning);
    return BPFError != nullptr && PcapWarning != nullptr ? 0 : -1;
}

int add_error_classes(PyObject *module)
{
    int result = make_classes();
    for (const StatusClass &c : status_classes) {
        if (result == 0)
            result = PyModule_AddObjectRef(module, std::strrchr(c.name, '.') + 1, c.type);
    }
    if (result < 0 || PyModule_AddObjectRef(module, "PcapError", PcapError) < 0
        || PyModule_AddObjectRef(module, "BPFError", BPFError) < 0
        || PyModule_AddObjectRef(module, "PcapWarning", PcapWarning) < 0) {
        clear_classes();
        return -1;
    }
    return 0;
}

// A new instance of type with message and .code status, or null with an
// exception set.
static PyObject *new_with_code(PyObject *type, PyObject *message, int status)
{
    Ref instance = Ref::steal(PyObject_CallOneArg(type, message));
    Ref code = Ref::steal(instance ? PyLong_FromLong(status) : nullptr);
    if (!code || PyObject_SetAttrString(instance.get(), "code", code.get()) < 0)
        return nullptr;
    return instance.release();
}

// Text as a str, what is not UTF-8 replaced as PyErr_Format replaces it.
static PyObject *message_of(const char *text)
{
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
}

// The exception of status with message (null: an exception is set already).
static PyObject *raise_message(PyObject *message, int status)
{
    PyObject *type = class_for(status);
    Ref instance = Ref::steal(message != nullptr ? new_with_code(type, message, status) : nullptr);
    if (instance)
        PyErr_SetObject(type, instance.get());
    return nullptr;
}

PyObject *raise_pcap_status(const char *text, int status)
{
    Ref message = Ref::steal(message_of(text));
    return raise_message(message.get(), status);
}

PyObject *raise_pcap_status_format(int status, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Ref message = Ref::steal(PyUnicode_FromFormatV(format, arguments));
    va_end(arguments);
    return raise_message(message.get(), status);
}

StatusText::StatusText(int status)
{
    // libpcap words a status it does not know in a buffer of its own, the
    // same for every caller: the free-threaded build takes turns on it.
    static ObjectMutex libpcap_buffer;
    ObjectLock lock(libpcap_buffer);
    std::snprintf(text, sizeof text, "%s", pcap_statustostr(status));
}

PyObject *raise_pcap_error(pcap_t *handle, int status)
{
    return raise_pcap_status(pcap_geterr(handle), status);
}

PyObject *raise_status(int status)
{
    return raise_pcap_status(StatusText(status).text, status);
}

PyObject *raise_errbuf(const char *errbuf)
{
    return raise_pcap_status(errbuf, PCAP_ERROR);
}

int warn_status(pcap_t *handle, int status)
{
    StatusText words(status);
    const char *text = pcap_geterr(handle);
    if (text[0] == '\0')
        text = words.text;
    Ref message = Ref::steal(message_of(text));
    Ref warning = Ref::steal(message ? new_with_code(PcapWarning, message.get(), status) : nullptr);
    if (!warning)
        return -1;
    // warnings.warn() of an instance, which carries .code: the warning is
    // the caller's, and an "error" filter raises the instance itself.
    Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
    Ref warn = Ref::steal(warnings ? PyObject_GetAttrString(warnings.get(), "warn") : nullptr);
    Ref result = Ref::steal(warn ? PyObject_CallOneArg(warn.get(), warning.get()) : nullptr);
    return result ? 0 : -1;
}

const char statustostr_doc[] = "statustostr(status) returns libpcap's text for a status";
PyObject *wirelet_statustostr(PyObject *, PyObject *args)
{
    int status;
    if (!PyArg_ParseTuple(args, "i:statustostr", &status))
        return nullptr;
    return Py_BuildValue("s", StatusText(status).text);
}
