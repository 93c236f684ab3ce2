#pragma once
// A property-list value: Boolean, integer, real, text, data and date stay distinct, as they
// do in the information dictionary and the user defaults.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillstar {

struct PlistDate {
    double secondsSince1970 = 0;
    bool operator==(const PlistDate&) const = default;
};

class PropertyValue {
public:
    using Array = std::vector<PropertyValue>;
    using Dictionary = std::map<std::string, PropertyValue>;
    using Data = std::vector<std::uint8_t>;
    enum class Kind { Boolean, Integer, Real, String, Data, Date, Array, Dictionary };

    PropertyValue() : v_(Dictionary{}) {}
    PropertyValue(bool b) : v_(b) {}
    PropertyValue(int i) : v_(static_cast<std::int64_t>(i)) {}
    PropertyValue(std::int64_t i) : v_(i) {}
    PropertyValue(double d) : v_(d) {}
    PropertyValue(const char* s) : v_(std::string(s)) {}
    PropertyValue(std::string s) : v_(std::move(s)) {}
    PropertyValue(Data d) : v_(std::move(d)) {}
    PropertyValue(PlistDate d) : v_(d) {}
    PropertyValue(Array a) : v_(std::move(a)) {}
    PropertyValue(Dictionary d) : v_(std::move(d)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    std::optional<bool> asBool() const;
    std::optional<std::int64_t> asInteger() const;
    std::optional<double> asReal() const;  // a real only, never an integer or Boolean
    const std::string* asString() const;
    const Data* asData() const;
    std::optional<PlistDate> asDate() const;
    const Array* asArray() const;
    const Dictionary* asDictionary() const;
    // A dictionary member, or nothing.
    const PropertyValue* get(const std::string& key) const;

    bool operator==(const PropertyValue& other) const { return v_ == other.v_; }

    // Property-list files (XML or binary on read; written binary or XML).
    static std::optional<PropertyValue> fromBytes(const std::string& bytes);
    static std::optional<PropertyValue> readFile(const std::filesystem::path& path);
    enum class Format { Binary, Xml };
    std::string toBytes(Format format) const;
    // Atomic: written to a temporary file beside the target, then renamed over it.
    bool writeFile(const std::filesystem::path& path, Format format) const;

private:
    std::variant<bool, std::int64_t, double, std::string, Data, PlistDate, Array, Dictionary> v_;
};

}  // namespace quillstar
