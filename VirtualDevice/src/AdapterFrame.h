#pragma once

// The frame that every JSON device adapter shares: the module-name check and command dispatch,
// reading request keys with the exact kind rules and their error lines, narrowing to the model's
// argument types, and sending notifications through the application machine.
//
// A command is one line of a table: its name, the model operation it calls and the request keys
// that fill the operation's arguments in order, for example
//     AdapterFrame::Bind("SetEchoAttenuation", &Model::SetEchoAttenuation, "channel",
//     "attenuation")
// The argument types of the operation decide how each key is read:
//   bool                      -> a JSON boolean
//   float, double             -> a JSON real (written with a fraction or an exponent)
//   integer or enumeration    -> a JSON integer within signed 32 bits, narrowed to the argument's
//                                width keeping its low bits
//   const char*               -> a JSON string (valid during the call)
//   const T*                  -> a JSON array, Key(name, count) elements; a missing element or
//                                one of the wrong kind counts as 0, extra elements are ignored
//   const T*, then size_t     -> a JSON array of any length: its elements (wrong kinds count as
//                                0) and their number
//   const void*, then size_t  -> the request's binary attachment (no key)
// A command that needs more (an array of objects, keys that depend on each other) is a Custom
// line with its own handler, built from ReadKey, ReadArray and ReadObjects.

#include <json/json.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "effector_protocol/src/Description.h"

namespace AdapterFrame {

// Kind tests on the kind the JSON parser recorded, never on convertibility: the integer 5 is not
// a real, the real 5.0 is not an int, the number 1 is not a bool.
bool IsInt(const Json::Value& value);
bool IsReal(const Json::Value& value);
bool IsBool(const Json::Value& value);

// `key` of `request` when the request is an object holding it, else null.
const Json::Value* Member(const Json::Value* request, const char* key);

// Prints "error: <key> is null" on standard output.
void PrintKeyError(const char* key);

// A double as single precision; values beyond the float range become infinities.
float ToSingle(double value);

// A 32-bit integer handed to an argument of type T, keeping its low bits.
template <class T>
T Narrow(int32_t value) {
    using Integer = typename std::conditional_t<std::is_enum<T>::value, std::underlying_type<T>,
                                                std::enable_if<true, T>>::type;
    if constexpr (sizeof(Integer) > sizeof(uint32_t)) {
        return static_cast<T>(value);
    } else {
        using Unsigned = std::make_unsigned_t<Integer>;
        return static_cast<T>(
            static_cast<Integer>(static_cast<Unsigned>(static_cast<uint32_t>(value))));
    }
}

// One element of the JSON kind that T asks for. False, with *out untouched, when the kind differs.
template <class T>
bool ReadValue(const Json::Value& value, T* out) {
    if constexpr (std::is_same<T, bool>::value) {
        if (!IsBool(value)) {
            return false;
        }
        *out = value.asBool();
    } else if constexpr (std::is_floating_point<T>::value) {
        if (!IsReal(value)) {
            return false;
        }
        *out = static_cast<T>(ToSingle(value.asDouble()));
    } else {
        static_assert(std::is_integral<T>::value || std::is_enum<T>::value,
                      "request keys hold booleans, reals, integers or arrays of them");
        if (!IsInt(value)) {
            return false;
        }
        *out = Narrow<T>(value.asInt());
    }
    return true;
}

// Reads `key` of `request` into *out; on a missing key or a wrong kind prints the key's error
// line and returns false.
template <class T>
bool ReadKey(const Json::Value& request, const char* key, T* out) {
    const Json::Value* value = Member(&request, key);
    if (value == nullptr || !ReadValue(*value, out)) {
        PrintKeyError(key);
        return false;
    }
    return true;
}

// Reads the array `key` into `count` elements (0 for missing or mistyped elements).
template <class T>
bool ReadArray(const Json::Value& request, const char* key, T* elements, size_t count) {
    const Json::Value* value = Member(&request, key);
    if (value == nullptr || !value->isArray()) {
        PrintKeyError(key);
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        elements[i] = T();
        if (i < value->size()) {
            ReadValue((*value)[static_cast<Json::ArrayIndex>(i)], &elements[i]);
        }
    }
    return true;
}

// Reads the array `key` of objects: each element must be an object holding every one of
// `members` with the kind of T. `columns` gets one vector per member, in element order. At the
// first fault prints its line and returns false: `key_error` when the key is not an array,
// `element_error` for an element that is not an object, the member's own line for a missing or
// mistyped member. `count` is the number of elements the caller requires (checked before the
// elements; `count_error` when it differs), or -1 for any number.
struct ObjectMember {
    const char* name;
    const char* error;  // printed as is
};
template <class T>
bool ReadObjects(const Json::Value& request, const char* key, const char* key_error,
                 long long count, const char* count_error, const char* element_error,
                 const std::vector<ObjectMember>& members, std::vector<std::vector<T>>* columns) {
    const Json::Value* value = Member(&request, key);
    if (value == nullptr || !value->isArray()) {
        puts(key_error);
        return false;
    }
    if (count >= 0 && static_cast<unsigned long long>(count) != value->size()) {
        puts(count_error);
        return false;
    }
    columns->assign(members.size(), std::vector<T>());
    for (const Json::Value& element : *value) {
        if (!element.isObject()) {
            puts(element_error);
            return false;
        }
        for (size_t m = 0; m < members.size(); ++m) {
            T out{};
            const Json::Value* field = Member(&element, members[m].name);
            if (field == nullptr || !ReadValue(*field, &out)) {
                puts(members[m].error);
                return false;
            }
            (*columns)[m].push_back(out);
        }
    }
    return true;
}

// JSON kind a request key must have; filled in from the operation's argument type.
enum class Kind { Int, Real, Bool, IntArray, RealArray, String };

// A request key; `count` is the fixed element count of an array key (0: an array of any length,
// passed with its count).
struct Key {
    Key(const char* name) : name(name) {}  // NOLINT: plain names convert implicitly
    Key(const char* name, unsigned char count) : name(name), count(count) {}
    const char* name;
    unsigned char count = 0;
    Kind kind = Kind::Int;
};

// Largest fixed element count of an array key.
constexpr size_t kMaxArray = 16;

template <class Model>
struct Command {
    const char* name;
    std::vector<Key> keys;
    // Reads the keys and calls the model operation; nothing is called when a key fails.
    std::function<void(Model& model, const Json::Value& request, const void* data, size_t size)>
        run;
};

namespace detail {

enum class Role { Key, Data, Size, Count };

// An array key's pointer (not the attachment, not a string).
template <class T>
constexpr bool IsArrayPointer() {
    return std::is_pointer<T>::value && !std::is_same<T, const void*>::value &&
           !std::is_same<T, const char*>::value;
}

template <class... Args>
constexpr std::array<Role, sizeof...(Args)> Roles() {
    constexpr bool is_data[] = {std::is_same<Args, const void*>::value..., false};
    constexpr bool is_array[] = {IsArrayPointer<Args>()..., false};
    constexpr bool is_size[] = {std::is_same<Args, size_t>::value..., false};
    std::array<Role, sizeof...(Args)> roles{};
    for (size_t i = 0; i < sizeof...(Args); ++i) {
        roles[i] = is_data[i]                                 ? Role::Data
                   : (i > 0 && is_data[i - 1] && is_size[i])  ? Role::Size
                   : (i > 0 && is_array[i - 1] && is_size[i]) ? Role::Count
                                                              : Role::Key;
    }
    return roles;
}

template <class T>
constexpr Kind KindOf() {
    if constexpr (std::is_same<T, const char*>::value) {
        return Kind::String;
    } else if constexpr (std::is_pointer<T>::value) {
        return std::is_floating_point<std::remove_cv_t<std::remove_pointer_t<T>>>::value
                   ? Kind::RealArray
                   : Kind::IntArray;
    } else if constexpr (std::is_same<T, bool>::value) {
        return Kind::Bool;
    } else if constexpr (std::is_floating_point<T>::value) {
        return Kind::Real;
    } else {
        return Kind::Int;
    }
}

template <class... Args>
constexpr size_t CountKeys() {
    size_t count = 0;
    for (Role role : Roles<Args...>()) {
        count += role == Role::Key ? 1 : 0;
    }
    return count;
}

template <size_t I, class... Args>
constexpr size_t KeyIndex() {
    size_t index = 0;
    for (size_t i = 0; i < I; ++i) {
        index += Roles<Args...>()[i] == Role::Key ? 1 : 0;
    }
    return index;
}

// Where one argument is kept between reading and the call.
template <class T>
struct Slot {
    T value{};
    bool Read(const Json::Value& request, const Key& key) {
        return ReadKey(request, key.name, &value);
    }
    T Get() { return value; }
};

// An array: a fixed number of elements, or (count 0) as many as the request holds.
template <class T>
struct Slot<const T*> {
    std::vector<T> elements;
    bool Read(const Json::Value& request, const Key& key) {
        size_t count = key.count < kMaxArray ? key.count : kMaxArray;
        if (key.count == 0) {
            const Json::Value* value = Member(&request, key.name);
            count = value != nullptr && value->isArray() ? value->size() : 0;
        }
        elements.assign(count, T());
        return ReadArray(request, key.name, elements.data(), count);
    }
    const T* Get() { return elements.data(); }
    size_t Count() const { return elements.size(); }
};

template <>
struct Slot<const char*> {
    std::string text;
    bool Read(const Json::Value& request, const Key& key) {
        const Json::Value* value = Member(&request, key.name);
        if (value == nullptr || !value->isString()) {
            PrintKeyError(key.name);
            return false;
        }
        text = value->asString();
        return true;
    }
    const char* Get() { return text.c_str(); }
};

// The attachment is not read from the request.
template <>
struct Slot<const void*> {
    bool Read(const Json::Value&, const Key&) { return true; }
    const void* Get() { return nullptr; }
};

template <class Model, class Op, class... Args>
struct Binder {
    Op op;
    std::vector<Key> keys;

    // An operation without arguments (a query) uses neither the slots nor the attachment.
    template <size_t... I>
    void Run(Model& model, [[maybe_unused]] const Json::Value& request,
             [[maybe_unused]] const void* data, [[maybe_unused]] size_t size,
             std::index_sequence<I...>) const {
        [[maybe_unused]] std::tuple<Slot<std::decay_t<Args>>...> slots;
        [[maybe_unused]] constexpr std::array<Role, sizeof...(Args)> roles = Roles<Args...>();
        // Left to right, stopping at the first key that fails.
        const bool read = (true && ... &&
                           (roles[I] != Role::Key ||
                            std::get<I>(slots).Read(request, keys[KeyIndex<I, Args...>()])));
        if (!read) {
            return;
        }
        (model.*op)(Pass<I>(slots, data, size)...);
    }

    template <size_t I, class Slots>
    static auto Pass(Slots& slots, const void* data, size_t size) {
        using T = std::tuple_element_t<I, std::tuple<std::decay_t<Args>...>>;
        constexpr Role role = Roles<Args...>()[I];
        if constexpr (role == Role::Data) {
            (void)slots;
            (void)size;
            return data;
        } else if constexpr (role == Role::Size) {
            (void)slots;
            (void)data;
            return size;
        } else if constexpr (role == Role::Count) {
            (void)data;
            (void)size;
            return static_cast<T>(std::get<I - 1>(slots).Count());
        } else {
            (void)data;
            (void)size;
            return std::get<I>(slots).Get();
        }
    }
};

template <class Model, class Op, class... Args, class... Keys>
Command<Model> MakeCommand(const char* name, Op op, Keys... keys) {
    static_assert(sizeof...(Keys) == CountKeys<std::decay_t<Args>...>(),
                  "one request key per argument (the attachment takes none)");
    std::vector<Key> named{Key(keys)...};
    constexpr std::array<Role, sizeof...(Args)> roles = Roles<std::decay_t<Args>...>();
    constexpr std::array<Kind, sizeof...(Args)> kinds = {KindOf<std::decay_t<Args>>()...};
    for (size_t i = 0, k = 0; i < roles.size(); ++i) {
        if (roles[i] == Role::Key) {
            named[k++].kind = kinds[i];
        }
    }
    Binder<Model, Op, std::decay_t<Args>...> binder{op, named};
    return Command<Model>{
        name, named,
        [binder](Model& model, const Json::Value& request, const void* data, size_t size) {
            binder.Run(model, request, data, size, std::index_sequence_for<Args...>());
        }};
}

}  // namespace detail

// A table line: the command `name` calls `op` with the values of `keys`. The model's result is
// dropped (set requests are fire-and-forget).
template <class Model, class Result, class... Args, class... Keys>
Command<Model> Bind(const char* name, Result (Model::*op)(Args...) const, Keys... keys) {
    return detail::MakeCommand<Model, decltype(op), Args...>(name, op, keys...);
}
template <class Model, class Result, class... Args, class... Keys>
Command<Model> Bind(const char* name, Result (Model::*op)(Args...), Keys... keys) {
    return detail::MakeCommand<Model, decltype(op), Args...>(name, op, keys...);
}
// A command with its own handler, for the few that do more than call one operation.
template <class Model>
Command<Model> Custom(const char* name, void (*handler)(Model& model, const Json::Value& request,
                                                        const void* data, size_t size)) {
    return Command<Model>{name, {}, handler};
}

// The vocabulary of one adapter, looked up by exact (case-sensitive) name.
template <class Model>
class CommandTable {
public:
    explicit CommandTable(std::vector<Command<Model>> commands) : m_commands(std::move(commands)) {
        for (size_t i = 0; i < m_commands.size(); ++i) {
            m_index.emplace(m_commands[i].name, i);  // the first of two equal names wins
        }
    }

    const Command<Model>* Find(const char* begin, const char* end) const {
        const auto found = m_index.find(std::string_view(begin, static_cast<size_t>(end - begin)));
        return found == m_index.end() ? nullptr : &m_commands[found->second];
    }
    const std::vector<Command<Model>>& Commands() const { return m_commands; }

private:
    std::vector<Command<Model>> m_commands;
    std::unordered_map<std::string_view, size_t> m_index;  // views of the names in m_commands
};

// The request's "command" as a string range; prints "error: command is null" and returns false
// when it is missing or not a string.
bool ReadCommand(const Json::Value* request, const char** begin, const char** end);

// Request dispatch of every adapter with requests: false when `module` is not `own` (or the
// adapter has no name), true otherwise, whatever became of the request. An unknown command is
// dropped silently and still ends the search for a device.
template <class Model>
bool DispatchRequest(Model& model, const char* own, const char* module, const void* request,
                     const void* data, size_t size, const CommandTable<Model>& table);

// A notification object: "module" and "command".
Json::Value Notification(const char* module, const char* command);

// A decoded record of `fields` as the keys of `message`: arrays for array fields, an array of
// objects for a group; skipped fields are left out.
void AppendRecord(Json::Value* message, const TevDevice::Description::RecordField* fields,
                  size_t count, const void* record);

// What an adapter writes to, handed to it when it is created: the JSON writer of the command
// service's current client, the call service's writer to its registered client and its writer
// to the default peer (the client path that takes key presses and microphone answers). An
// adapter built without them (a test, a tool) sends nothing and gets the failure results.
struct Output {
    using JsonWriter = std::function<int(const Json::Value& message, const void* data, size_t size)>;
    using CallWriter = std::function<int(const void* message, size_t length)>;

    JsonWriter json;
    CallWriter call;
    CallWriter peer = nullptr;  // optional: only the call-service adapters use it

    // A JSON message with an optional attachment; -1999 without a JSON writer.
    int Send(const Json::Value& message, const void* data, size_t size) const;
    // A call-service message to the registered client; -1 without a call writer.
    int Call(const void* message, size_t length) const;
    // A call-service message to the default peer; -1 without a peer writer.
    int Peer(const void* message, size_t length) const;
};

// True when `own` names a module and equals `module`.
bool IsModule(const char* own, const char* module);

template <class Model>
bool DispatchRequest(Model& model, const char* own, const char* module, const void* request,
                     const void* data, size_t size, const CommandTable<Model>& table) {
    if (!IsModule(own, module)) {
        return false;
    }
    const Json::Value* json = static_cast<const Json::Value*>(request);
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!ReadCommand(json, &begin, &end)) {
        return true;
    }
    if (const Command<Model>* command = table.Find(begin, end)) {
        command->run(model, *json, data, size);
    }
    return true;
}

}  // namespace AdapterFrame
