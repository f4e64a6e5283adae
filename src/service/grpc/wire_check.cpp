/*
 * Walks serialized protobuf bytes key by key against a descriptor and reports the first fault it
 * meets. check_message sends unknown field numbers to skip_value and known ones to
 * check_known_field, which comes back to check_message for an embedded message. Within a message
 * they share one Reader, so a step has to consume exactly its own value for the next key to line
 * up. A fault travels back as a returned WireFault and gains the names of the enclosing fields on
 * its way out.
 */
#include "service/grpc/wire_check.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace kestrune::service {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The values are the low three bits of a key, so read_key can cast to this type once it has
// refused 6 and 7.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5
};

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "Unknown";
}

// The context starts empty; check_message fills it through within as the fault passes up.
std::unexpected<WireFault> fault(std::string text) { return std::unexpected(WireFault{{}, std::move(text)}); }

// Adds one nesting level ("Message.field: ") to a fault raised inside it.
std::unexpected<WireFault> within(WireFault inner, const FieldDescriptor& field) {
  inner.context += fmt::format("{}.{}: ", field.containing_type()->name(), field.name());
  return std::unexpected(std::move(inner));
}

// A cursor over bytes it doesn't own: the buffer has to outlive the reader and the views it
// returns.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }

  // Collects seven bits per byte, lowest first, until a byte has its top bit clear: AC 02 gives 44
  // + (2 << 7) = 300. Longer forms than needed are accepted, such as 80 00 for 0; input that ends
  // inside a value is a fault.
  std::expected<std::uint64_t, WireFault> varint() {
    std::uint64_t value = 0;
    for (int index = 0; index < 10; ++index) {
      if (rest_.empty()) return fault("invalid varint");
      const auto byte = static_cast<std::uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      // The tenth byte may only carry the top bit of a 64-bit value.
      if (index == 9 && byte > 1) return fault("invalid varint");
      value |= std::uint64_t{byte & 0x7fu} << (7 * index);
      if ((byte & 0x80u) == 0) return value;
    }
    return fault("invalid varint");
  }

  std::expected<std::string_view, WireFault> take(std::uint64_t length) {
    // Compared before anything is taken, so a claimed length beyond the remaining bytes ends as a
    // fault, not as a shortened view.
    if (length > rest_.size()) return fault("buffer underflow");
    auto taken = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return taken;
  }

  std::expected<std::string_view, WireFault> length_delimited() {
    auto length = varint();
    if (!length) return std::unexpected(length.error());
    return take(*length);
  }

 private:
  std::string_view rest_;
};

struct Key {
  std::uint32_t number;
  WireType wire_type;
};

std::expected<Key, WireFault> read_key(Reader& reader) {
  auto raw = reader.varint();
  if (!raw) return std::unexpected(raw.error());
  // With the key held to 32 bits, the field number is at most 536870911 and fits the int that
  // check_message casts it to.
  if (*raw > UINT32_MAX) return fault(fmt::format("invalid key value: {}", *raw));
  // The byte 0A, for instance, splits into wire type 2 and field number 1.
  const auto type = *raw & 7u;
  if (type > 5) return fault(fmt::format("invalid wire type value: {}", type));
  const auto number = static_cast<std::uint32_t>(*raw >> 3);
  if (number == 0) return fault("invalid tag value: 0");
  return Key{number, static_cast<WireType>(type)};
}

// Declared ahead because skip_group and skip_value call each other.
std::expected<void, WireFault> skip_group(Reader& reader, std::uint32_t number, int depth);

// Consumes one value by its wire type alone, for unknown fields and for known ones whose content
// needs no closer look. An end tag is a fault here because skip_group takes its own end tag before
// it calls this.
std::expected<void, WireFault> skip_value(Reader& reader, Key key, int depth) {
  switch (key.wire_type) {
    case WireType::Varint:
      if (auto value = reader.varint(); !value) return std::unexpected(value.error());
      return {};
    case WireType::SixtyFourBit:
      if (auto value = reader.take(8); !value) return std::unexpected(value.error());
      return {};
    case WireType::ThirtyTwoBit:
      if (auto value = reader.take(4); !value) return std::unexpected(value.error());
      return {};
    case WireType::LengthDelimited:
      if (auto value = reader.length_delimited(); !value) return std::unexpected(value.error());
      return {};
    case WireType::StartGroup: return skip_group(reader, key.number, depth + 1);
    case WireType::EndGroup: return fault("unexpected end group tag");
  }
  return {};
}

std::expected<void, WireFault> skip_group(Reader& reader, std::uint32_t number, int depth) {
  // The input decides how deep the recursion goes, so it is bounded here: depth 100 passes, 101 is
  // refused.
  if (depth > wire_nesting_limit) return fault("recursion limit reached");
  while (true) {
    // A group carries no length, only an end tag, so running out of input before that tag means it
    // was cut off.
    if (reader.empty()) return fault("buffer underflow");
    auto key = read_key(reader);
    if (!key) return std::unexpected(key.error());
    if (key->wire_type == WireType::EndGroup) {
      // The end tag has to carry the number of the group it closes, or differently numbered groups
      // could overlap.
      if (key->number != number) return fault("unexpected end group tag");
      return {};
    }
    if (auto skipped = skip_value(reader, *key, depth); !skipped) return skipped;
  }
}

// An empty result also tells check_known_field that a repeated field of this type can't be packed.
std::optional<WireType> scalar_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_ENUM: return WireType::Varint;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE: return WireType::SixtyFourBit;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT: return WireType::ThirtyTwoBit;
    default: return std::nullopt;
  }
}

WireType expected_wire_type(const FieldDescriptor& field) {
  if (auto scalar = scalar_wire_type(field)) return *scalar;
  if (field.type() == FieldDescriptor::TYPE_GROUP) return WireType::StartGroup;
  return WireType::LengthDelimited;  // strings, bytes, messages
}

// A packed run of scalars must consist of whole values.
std::expected<void, WireFault> check_packed(std::string_view bytes, WireType element) {
  Reader reader(bytes);
  while (!reader.empty()) {
    // Fixed-width elements need a length that divides evenly: six bytes of 32-bit values give one
    // value, then an underflow on the two left over.
    if (element == WireType::Varint) {
      if (auto value = reader.varint(); !value) return std::unexpected(value.error());
    } else if (auto value = reader.take(element == WireType::SixtyFourBit ? 8 : 4); !value) {
      return std::unexpected(value.error());
    }
  }
  return {};
}

std::expected<void, WireFault> check_message(const Descriptor& descriptor, std::string_view bytes, int depth);

std::expected<void, WireFault> check_known_field(Reader& reader, const FieldDescriptor& field, Key key, int depth) {
  const auto expected = expected_wire_type(field);
  const auto scalar = scalar_wire_type(field);
  // A repeated scalar may come in either form, whatever its declaration says: 1 and 300 as two
  // varint fields, or as one length-delimited run 01 AC 02.
  const bool packed = field.is_repeated() && scalar && key.wire_type == WireType::LengthDelimited;
  if (key.wire_type != expected && !packed) {
    return fault(
        fmt::format("invalid wire type: {} (expected {})", wire_type_name(key.wire_type), wire_type_name(expected)));
  }
  if (packed) {
    auto bytes = reader.length_delimited();
    if (!bytes) return std::unexpected(bytes.error());
    return check_packed(*bytes, *scalar);
  }
  switch (field.type()) {
    // A bytes field has the same wire type but falls to the default case, so its content isn't
    // tested for UTF-8.
    case FieldDescriptor::TYPE_STRING: {
      auto bytes = reader.length_delimited();
      if (!bytes) return std::unexpected(bytes.error());
      if (!base::is_valid_utf8(*bytes)) return fault("invalid string value: data is not UTF-8 encoded");
      return {};
    }
    case FieldDescriptor::TYPE_MESSAGE: {
      auto bytes = reader.length_delimited();
      if (!bytes) return std::unexpected(bytes.error());
      // The nested check sees only the embedded bytes, so it can't run on into the outer message's
      // next field.
      return check_message(*field.message_type(), *bytes, depth + 1);
    }
    default: return skip_value(reader, key, depth);
  }
}

std::expected<void, WireFault> check_message(const Descriptor& descriptor, std::string_view bytes, int depth) {
  if (depth > wire_nesting_limit) return fault("recursion limit reached");
  Reader reader(bytes);
  while (!reader.empty()) {
    auto key = read_key(reader);
    if (!key) return std::unexpected(key.error());
    const auto* field = descriptor.FindFieldByNumber(static_cast<int>(key->number));
    if (field == nullptr) {
      // A fault in here gets no name at this level, as the descriptor has no field for the number.
      if (auto skipped = skip_value(reader, *key, depth); !skipped) return skipped;
      continue;
    }
    if (auto checked = check_known_field(reader, *field, *key, depth); !checked) {
      // Each level adds its own field after the inner ones, so a fault two messages down lists the
      // deepest field first.
      return within(std::move(checked.error()), *field);
    }
  }
  return {};
}

}  // namespace

std::string WireFault::display() const { return "failed to decode Protobuf message: " + context + fault; }

// The outermost message has depth 0, which leaves room for 100 nested levels. Empty input passes,
// since there is no key to check.
std::expected<void, WireFault> check_wire(const Descriptor& descriptor, std::string_view bytes) {
  return check_message(descriptor, bytes, 0);
}

}  // namespace kestrune::service
