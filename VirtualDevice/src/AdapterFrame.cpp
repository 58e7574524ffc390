#include "VirtualDevice/src/AdapterFrame.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "VirtualDevice/src/CommandService.h"

namespace AdapterFrame {
bool IsInt(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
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
    if (value > FLT_MAX) {
        return HUGE_VALF;
    }
    if (value < -FLT_MAX) {
        return -HUGE_VALF;
    }
    return static_cast<float>(value);  // NaN stays NaN
}

bool IsModule(const char* own, const char* module) {
    return own != nullptr && module != nullptr && strcmp(own, module) == 0;
}

bool ReadCommand(const Json::Value* request, const char** begin, const char** end) {
    const Json::Value* command = Member(request, "command");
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
    if (!json) {
        return CommandService::scm_error_send;
    }
    return json(message, data, size);
}

int Output::Call(const void* message, size_t length) const {
    if (!call) {
        return -1;
    }
    return call(message, length);
}

}  // namespace AdapterFrame
