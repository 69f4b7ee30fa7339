#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace torvane::bindings {

// An integer argument or saved value: an int (a bool or an int subclass by its
// own value, whatever its conversions say) or an object with __index__, as
// NumPy's integer scalars have, in range for T. pybind11's own caster falls back
// to __int__ in convert mode, which truncates NumPy floats, Decimal and Fraction
// (3.7 becomes 3) and takes an int subclass at the value its __int__ claims.
template <std::integral T>
struct Integer {
    T value{};
};

template <typename T>
struct strict_argument {
    using type = T;
};

template <std::integral T>
    requires(!std::same_as<T, bool>)
struct strict_argument<T> {
    using type = Integer<T>;
};

template <typename T>
using Strict = typename strict_argument<T>::type;

template <typename T>
T unwrap(T value) {
    return value;
}

template <std::integral T>
T unwrap(Integer<T> integer) {
    return integer.value;
}

// A core method as a Python method whose integer parameters convert strictly.
template <typename Class, typename Return, typename... Args>
auto strict(Return (Class::*method)(Args...)) {
    return [method](Class& self, Strict<Args>... args) -> Return {
        return (self.*method)(unwrap(args)...);
    };
}

template <typename Class, typename Return, typename... Args>
auto strict(Return (Class::*method)(Args...) const) {
    return [method](const Class& self, Strict<Args>... args) -> Return {
        return (self.*method)(unwrap(args)...);
    };
}

template <typename Class, typename Return, typename... Args>
auto strict(Return (Class::*method)(Args...) noexcept) {
    return strict(static_cast<Return (Class::*)(Args...)>(method));
}

template <typename Class, typename Return, typename... Args>
auto strict(Return (Class::*method)(Args...) const noexcept) {
    return strict(static_cast<Return (Class::*)(Args...) const>(method));
}

// A core constructor as __init__, with the same strict integer parameters.
template <typename Class, typename... Args>
auto strict_init() {
    return pybind11::init(
        [](Strict<Args>... args) { return std::make_unique<Class>(unwrap(args)...); });
}

// A value read from Python with the strict conversion; one that does not
// convert raises pybind11's cast error.
template <std::integral T>
T cast_integer(pybind11::handle value) {
    return value.cast<Integer<T>>().value;
}

}  // namespace torvane::bindings

namespace pybind11::detail {

template <typename T>
struct type_caster<torvane::bindings::Integer<T>> {
    PYBIND11_TYPE_CASTER(torvane::bindings::Integer<T>,
                         io_name("typing.SupportsInt | typing.SupportsIndex", "int"));

    // Both overload passes convert alike: no implicit conversion is left to allow.
    bool load(handle source, bool /*convert*/) {
        if (!source || PyFloat_Check(source.ptr())) {
            return false;
        }
        if (PyLong_Check(source.ptr())) {
            return read(source.ptr());
        }
        if (PyIndex_Check(source.ptr()) == 0) {
            return false;
        }
        const auto index = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
        if (!index) {
            PyErr_Clear();
            return false;
        }
        return read(index.ptr());
    }

private:
    // The C API reads an int subclass's own digits, never its __index__ or __int__.
    bool read(PyObject* integer) {
        if constexpr (std::is_signed_v<T>) {
            int overflow = 0;
            const long long number = PyLong_AsLongLongAndOverflow(integer, &overflow);
            if (number == -1 && PyErr_Occurred() != nullptr) {
                PyErr_Clear();
                return false;
            }
            return overflow == 0 && store(number);
        } else {
            const unsigned long long number = PyLong_AsUnsignedLongLong(integer);
            if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
                PyErr_Clear();
                return false;
            }
            return store(number);
        }
    }

    template <std::integral N>
    bool store(N number) {
        if (!std::in_range<T>(number)) {
            return false;
        }
        value = torvane::bindings::Integer<T>{static_cast<T>(number)};
        return true;
    }
};

}  // namespace pybind11::detail
