/*
 * Implements the non-template helpers of the adapter frame: decoding a described binary record
 * into JSON keys, strict kind tests on parsed JSON values, guarded member lookup, float narrowing,
 * module and command checks, and the Output writers. AppendRecord walks a field table and recurses
 * into groups, while FieldValue reads each scalar at its byte offset. Output's methods return
 * failure codes when a writer is absent.
 */
#include "VirtualDevice/src/AdapterFrame.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "VirtualDevice/src/CommandService.h"

namespace AdapterFrame {
namespace {

using TevDevice::Description::RecordField;
using TevDevice::Description::Storage;

// Reads through memcpy so a field at any offset in the record is read without alignment or
// aliasing faults.
template <class T>
T Take(const unsigned char* at) {
    T value;
    memcpy(&value, at, sizeof(value));
    return value;
}

Json::Value FieldValue(const RecordField& field, const unsigned char* at) {
    switch (field.storage) {
        case Storage::Bool:
            return Json::Value(Take<bool>(at));
        case Storage::Float:
            return Json::Value(static_cast<double>(Take<float>(at)));
        case Storage::Int32:
            return Json::Value(static_cast<Json::Int>(Take<int>(at)));
        case Storage::UInt32:
            return Json::Value(static_cast<Json::UInt>(Take<unsigned>(at)));
        // The same 0 to 65535 value either way; unsigned_report only changes whether JSON records
        // it as an unsigned or a signed integer.
        case Storage::UInt16:
            return field.unsigned_report
                       ? Json::Value(static_cast<Json::UInt>(Take<unsigned short>(at)))
                       : Json::Value(static_cast<Json::Int>(Take<unsigned short>(at)));
        // UInt8 is always reported as a signed JSON integer.
        case Storage::UInt8:
            return Json::Value(static_cast<Json::Int>(Take<unsigned char>(at)));
        case Storage::Group:
            break;
    }
    // Group storage lands here as null JSON; AppendRecord handles groups before calling
    // FieldValue.
    return Json::Value();
}

}  // namespace

void AppendRecord(Json::Value* message, const RecordField* fields, size_t count,
                  const void* record) {
    const unsigned char* base = static_cast<const unsigned char*>(record);
    for (size_t i = 0; i < count; ++i) {
        const RecordField& field = fields[i];
        if (field.name == nullptr) {
            continue;  // a skipped wire field
        }
        // A group is count nested records starting at offset, each stride bytes apart, each
        // decoded with the group's own field table into one object of the array.
        if (field.storage == Storage::Group) {
            Json::Value group(Json::arrayValue);
            for (size_t k = 0; k < field.count; ++k) {
                Json::Value element(Json::objectValue);
                AppendRecord(&element, field.group, field.group_size,
                             base + field.offset + k * field.stride);
                group.append(element);
            }
            (*message)[field.name] = group;
        } else if (field.count > 1) {
            // Scalar arrays are packed: element k sits at offset plus k times the storage size,
            // e.g. offsets 8, 12 and 16 for three elements of a 4-byte storage at offset 8.
            Json::Value elements(Json::arrayValue);
            for (size_t k = 0; k < field.count; ++k) {
                elements.append(FieldValue(
                    field, base + field.offset + k * TevDevice::Description::StorageSize(
                                                         field.storage)));
            }
            (*message)[field.name] = elements;
        } else {
            (*message)[field.name] = FieldValue(field, base + field.offset);
        }
    }
}
bool IsInt(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
            // An intValue may hold 64 bits, so anything outside signed 32 bits is rejected; a
            // uintValue such as 3000000000 fails above INT32_MAX.
            return value.asLargestInt() >= INT32_MIN && value.asLargestInt() <= INT32_MAX;
        case Json::uintValue:
            return value.asLargestUInt() <= static_cast<Json::LargestUInt>(INT32_MAX);
        default:
            return false;
    }
}

bool IsReal(const Json::Value& value) {
    return value.type() == Json::realValue;
}

bool IsBool(const Json::Value& value) {
    return value.type() == Json::booleanValue;
}

const Json::Value* Member(const Json::Value* request, const char* key) {
    // find() accepts only objects (and null); anything else would make jsoncpp throw.
    if (request == nullptr || !request->isObject()) {
        return nullptr;
    }
    return request->find(key, key + strlen(key));
}

void PrintKeyError(const char* key) {
    printf("error: %s is null\n", key);
}

float ToSingle(double value) {
    // Clamps before converting, because turning a finite double beyond the float range into float
    // is undefined behaviour; e.g. 1e39 becomes HUGE_VALF.
    if (value > FLT_MAX) {
        return HUGE_VALF;
    }
    if (value < -FLT_MAX) {
        return -HUGE_VALF;
    }
    return static_cast<float>(value);  // NaN stays NaN
}

// A null own means the adapter has no name, so it never matches any module.
bool IsModule(const char* own, const char* module) {
    return own != nullptr && module != nullptr && strcmp(own, module) == 0;
}

bool ReadCommand(const Json::Value* request, const char** begin, const char** end) {
    const Json::Value* command = Member(request, "command");
    // The command comes back as a begin/end range into the request's own storage, valid only while
    // the request lives.
    if (command == nullptr || !command->isString() || !command->getString(begin, end)) {
        puts("error: command is null");
        return false;
    }
    return true;
}

Json::Value Notification(const char* module, const char* command) {
    Json::Value message(Json::objectValue);
    message["module"] = module;
    message["command"] = command;
    return message;
}

int Output::Send(const Json::Value& message, const void* data, size_t size) const {
    // Calling an empty std::function would throw bad_function_call, so a missing writer is
    // reported as the command service's send error instead.
    if (!json) {
        return CommandService::scm_error_send;
    }
    return json(message, data, size);
}

int Output::Call(const void* message, size_t length) const {
    // The same guard for the call writer, with -1 as its failure.
    if (!call) {
        return -1;
    }
    return call(message, length);
}

int Output::Peer(const void* message, size_t length) const {
    if (!peer) {
        return -1;
    }
    return peer(message, length);
}

}  // namespace AdapterFrame
