// libpcap's link-layer and time stamp types: a handle's lists, the choice of
// link type, and libpcap's names for both.
#include "values.h"

#include "errors.h"
#include "ref.h"

// A new list of the count ints at values, or null with an exception set.
static PyObject *int_list(const int *values, int count)
{
    Ref list = Ref::steal(PyList_New(count));
    for (int i = 0; list && i < count; ++i) {
        PyObject *value = PyLong_FromLong(values[i]);
        if (value == nullptr)
            return nullptr;
        PyList_SET_ITEM(list.get(), i, value);
    }
    return list.release();
}

// Parses one int with format and returns lookup's text for it as a str, or
// None where lookup has none.
static PyObject *name_of_value(PyObject *args, const char *format, const char *(*lookup)(int))
{
    int value;
    if (!PyArg_ParseTuple(args, format, &value))
        return nullptr;
    return Py_BuildValue("z", lookup(value));
}

// ---------------------------------------------------------------------------
// Link-layer types.

PyObject *list_datalinks(pcap_t *handle)
{
    int *types = nullptr;
    int count = pcap_list_datalinks(handle, &types);
    if (count == PCAP_ERROR)
        return raise_pcap_error(handle);
    // A status that means nothing was done, and left no text in the handle.
    if (count < 0)
        return raise_status(count);
    PyObject *list = int_list(types, count);
    pcap_free_datalinks(types);
    return list;
}

PyObject *set_datalink(pcap_t *handle, int dlt)
{
    // libpcap 1.10.3 accepts a handle that is not activated when dlt is the
    // link type it reports there (0), having set nothing; any other type it
    // refuses as one the device does not offer, which it cannot know yet.
    if (pcap_datalink(handle) == PCAP_ERROR_NOT_ACTIVATED)
        return raise_status(PCAP_ERROR_NOT_ACTIVATED);
    if (pcap_set_datalink(handle, dlt) != 0)
        return raise_pcap_error(handle);
    Py_RETURN_NONE;
}

const char datalink_name_to_val_doc[] = "datalink_name_to_val(name) returns the link layer type with that name";
PyObject *wirelet_datalink_name_to_val(PyObject *, PyObject *args)
{
    const char *name;
    if (!PyArg_ParseTuple(args, "s:datalink_name_to_val", &name))
        return nullptr;
    int dlt = pcap_datalink_name_to_val(name);
    if (dlt < 0)
        return raise_pcap_status_format(PCAP_ERROR, "unknown link type name: %s", name);
    return PyLong_FromLong(dlt);
}

const char datalink_val_to_name_doc[] = "datalink_val_to_name(dlt) returns the name of a link layer type";
PyObject *wirelet_datalink_val_to_name(PyObject *, PyObject *args)
{
    return name_of_value(args, "i:datalink_val_to_name", pcap_datalink_val_to_name);
}

const char datalink_val_to_description_doc[] =
    "datalink_val_to_description(dlt) returns the description of a link layer type";
PyObject *wirelet_datalink_val_to_description(PyObject *, PyObject *args)
{
    return name_of_value(args, "i:datalink_val_to_description", pcap_datalink_val_to_description);
}

// ---------------------------------------------------------------------------
// Time stamp types. The precision is a plain setting and query of the Reader.

PyObject *list_tstamp_types(pcap_t *handle)
{
    int *types = nullptr;
    int count = pcap_list_tstamp_types(handle, &types);
    if (count < 0)
        return raise_pcap_error(handle);
    // libpcap hands back no list when the device names no types.
    PyObject *list = int_list(types, count);
    pcap_free_tstamp_types(types);
    return list;
}

const char tstamp_type_name_to_val_doc[] = "tstamp_type_name_to_val(name) returns the time stamp type of that name";
PyObject *wirelet_tstamp_type_name_to_val(PyObject *, PyObject *args)
{
    const char *name;
    if (!PyArg_ParseTuple(args, "s:tstamp_type_name_to_val", &name))
        return nullptr;
    int type = pcap_tstamp_type_name_to_val(name);
    // libpcap answers PCAP_ERROR, without a text, for a name it does not know.
    if (type < 0)
        return raise_pcap_status_format(PCAP_ERROR, "unknown time stamp type: %s", name);
    return PyLong_FromLong(type);
}

const char tstamp_type_val_to_name_doc[] =
    "tstamp_type_val_to_name(type) returns the name of a time stamp type, or None if it has none";
PyObject *wirelet_tstamp_type_val_to_name(PyObject *, PyObject *args)
{
    return name_of_value(args, "i:tstamp_type_val_to_name", pcap_tstamp_type_val_to_name);
}

const char tstamp_type_val_to_description_doc[] =
    "tstamp_type_val_to_description(type) describes a time stamp type, or returns None if it is unknown";
PyObject *wirelet_tstamp_type_val_to_description(PyObject *, PyObject *args)
{
    return name_of_value(args, "i:tstamp_type_val_to_description", pcap_tstamp_type_val_to_description);
}
