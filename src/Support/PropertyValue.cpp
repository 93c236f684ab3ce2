/*
 * Converts between property-list bytes and PropertyValue trees by way of libplist nodes. Reading
 * runs from readFile through fromBytes to fromNode, which walks the node tree recursively and
 * copies its contents, so the result does not depend on the nodes, which are freed straight after.
 * Writing goes the other way: writeFile calls toBytes, which has toNode build a fresh tree,
 * serializes it and frees it. A failed read gives nothing and a failed write gives false, with no
 * reason reported.
 */
#include "Support/PropertyValue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <plist/plist.h>

#include "Support/FileRead.h"

namespace quillstar {

namespace {

// Property-list dates count from 2001-01-01.
constexpr double kAppleEpoch = 978307200.0;

// Copies a node and what lies below it; the node still belongs to the caller. One member of an
// unsupported type makes the whole conversion fail, so a caller never receives a tree with pieces
// silently left out.
std::optional<PropertyValue> fromNode(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return PropertyValue(b != 0);
    }
    case PLIST_UINT: {
        std::uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // The 64 bits are kept as they are and toNode casts them back, so a value above the signed
        // range reads as negative here but is written with the same bits.
        return PropertyValue(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return PropertyValue(d);
    }
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        std::string out = s ? s : "";
        // libplist hands out a malloc'd copy, so it is released with free once the std::string has
        // its own.
        std::free(s);
        return PropertyValue(std::move(out));
    }
    case PLIST_DATA: {
        char* d = nullptr;
        std::uint64_t len = 0;
        plist_get_data_val(node, &d, &len);
        PropertyValue::Data out(d, d + len);
        std::free(d);
        return PropertyValue(std::move(out));
    }
    case PLIST_DATE: {
        std::int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Shifts from the 2001 epoch to 1970: a stored 86400 s and 500000 us become 978307200 +
        // 86400 + 0.5 = 978393600.5.
        return PropertyValue(PlistDate{kAppleEpoch + sec + usec / 1e6});
    }
    case PLIST_ARRAY: {
        PropertyValue::Array out;
        std::uint32_t n = plist_array_get_size(node);
        for (std::uint32_t i = 0; i < n; ++i) {
            // The item is borrowed from the array, so it is not freed here.
            auto v = fromNode(plist_array_get_item(node, i));
            if (!v) return std::nullopt;
            out.push_back(std::move(*v));
        }
        return PropertyValue(std::move(out));
    }
    case PLIST_DICT: {
        PropertyValue::Dictionary out;
        plist_dict_iter it = nullptr;
        // The iterator is a separate heap allocation; both the failure return and the normal one
        // must free it.
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            // A null key is how the iterator reports its end.
            if (!key) break;
            std::string k = key;
            // The key is a copy owned by this loop, while the item stays owned by the dictionary.
            std::free(key);
            auto v = fromNode(item);
            if (!v) {
                std::free(it);
                return std::nullopt;
            }
            // emplace keeps the first entry if a key should come up twice.
            out.emplace(std::move(k), std::move(*v));
        }
        std::free(it);
        return PropertyValue(std::move(out));
    }
    // Node types without a PropertyValue counterpart, such as PLIST_UID, end here and fail the
    // whole read.
    default:
        return std::nullopt;
    }
}

// Builds a new tree that the caller must release with plist_free. Freeing the root is enough,
// because adding a node to an array or dictionary passes its ownership to that container.
plist_t toNode(const PropertyValue& v) {
    switch (v.kind()) {
    case PropertyValue::Kind::Boolean: return plist_new_bool(*v.asBool() ? 1 : 0);
    case PropertyValue::Kind::Integer: return plist_new_uint(static_cast<std::uint64_t>(*v.asInteger()));
    case PropertyValue::Kind::Real: return plist_new_real(*v.asReal());
    case PropertyValue::Kind::String: return plist_new_string(v.asString()->c_str());
    case PropertyValue::Kind::Data: {
        auto* d = v.asData();
        return plist_new_data(reinterpret_cast<const char*>(d->data()), d->size());
    }
    case PropertyValue::Kind::Date: {
        double rel = v.asDate()->secondsSince1970 - kAppleEpoch;
        // The cast cuts toward zero and the remainder keeps the sign, so the two parts still add
        // up: 86400.5 gives 86400 and 500000, while -1.5 gives -1 and -500000.
        auto sec = static_cast<std::int32_t>(rel);
        auto usec = static_cast<std::int32_t>((rel - sec) * 1e6);
        return plist_new_date(sec, usec);
    }
    case PropertyValue::Kind::Array: {
        plist_t a = plist_new_array();
        for (auto& item : *v.asArray()) plist_array_append_item(a, toNode(item));
        return a;
    }
    case PropertyValue::Kind::Dictionary: {
        plist_t d = plist_new_dict();
        for (auto& [k, item] : *v.asDictionary()) plist_dict_set_item(d, k.c_str(), toNode(item));
        return d;
    }
    }
    // The switch covers each Kind, so only a variant left without a value by an exception could
    // get this far; it becomes an empty dictionary.
    return plist_new_dict();
}

}  // namespace

// The accessors match the stored alternative exactly and never convert: an integer 1 gives nothing
// here.
std::optional<bool> PropertyValue::asBool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}
std::optional<std::int64_t> PropertyValue::asInteger() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    return std::nullopt;
}
std::optional<double> PropertyValue::asReal() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    return std::nullopt;
}
// Points into this value's own storage, as the other pointer accessors do, so it is good only
// until the value is changed or destroyed; null means another kind is held.
const std::string* PropertyValue::asString() const { return std::get_if<std::string>(&v_); }
const PropertyValue::Data* PropertyValue::asData() const { return std::get_if<Data>(&v_); }
std::optional<PlistDate> PropertyValue::asDate() const {
    if (auto* d = std::get_if<PlistDate>(&v_)) return *d;
    return std::nullopt;
}
const PropertyValue::Array* PropertyValue::asArray() const { return std::get_if<Array>(&v_); }
const PropertyValue::Dictionary* PropertyValue::asDictionary() const { return std::get_if<Dictionary>(&v_); }

// Null covers both a missing key and a value that is not a dictionary, so lookups need no kind
// check first.
const PropertyValue* PropertyValue::get(const std::string& key) const {
    auto* d = asDictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

std::optional<PropertyValue> PropertyValue::fromBytes(const std::string& bytes) {
    if (bytes.empty()) return std::nullopt;
    plist_t root = nullptr;
    // The eight-byte signature selects the binary parser. Anything else, including input shorter
    // than the signature, goes to the XML parser, which leaves root null when it cannot read it.
    if (bytes.size() >= 8 && bytes.compare(0, 8, "bplist00") == 0)
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    else
        plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (!root) return std::nullopt;
    auto v = fromNode(root);
    plist_free(root);
    return v;
}

std::optional<PropertyValue> PropertyValue::readFile(const std::filesystem::path& path) {
    // Not std::ifstream: its descriptor would not be close-on-exec.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto bytes = readToEnd(fd);
    ::close(fd);
    // Tested only after the descriptor is closed, so a failed read does not leak it.
    if (!bytes) return std::nullopt;
    return fromBytes(*bytes);
}

std::string PropertyValue::toBytes(Format format) const {
    plist_t node = toNode(*this);
    char* out = nullptr;
    std::uint32_t len = 0;
    if (format == Format::Binary) plist_to_bin(node, &out, &len);
    else plist_to_xml(node, &out, &len);
    // The length is passed explicitly because binary output contains zero bytes that would
    // otherwise end the string early.
    std::string bytes(out ? out : "", len);
    std::free(out);
    plist_free(node);
    return bytes;
}

bool PropertyValue::writeFile(const std::filesystem::path& path, Format format) const {
    std::string bytes = toBytes(format);
    auto tmp = path;
    // The suffix stays in the target's directory, since rename cannot cross file systems, and the
    // process id keeps two processes apart: process 42 writes settings.plist through
    // settings.plist.tmp-42.
    tmp += ".tmp-" + std::to_string(::getpid());
    // O_TRUNC clears a leftover of the same name and O_NOFOLLOW refuses a symbolic link in its
    // place. The 0600 mode carries over to the target with the rename.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        // write may take only part: if 6 of 10 bytes go, the next round sends the last 4 from
        // offset 6.
        off += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete contents.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace quillstar
