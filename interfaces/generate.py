#!/usr/bin/env python3
"""Turns ROS 2 .msg/.srv definitions into C++ headers.

Each definition file lives at <pkg>/msg/<Name>.msg or <pkg>/srv/<Name>.srv.
For every type the output holds, like ROS 2's generated code:

  <pkg>/msg/<snake_name>.hpp   struct <pkg>::msg::<Name>, its traits and its
                               CDR type support
  <pkg>/srv/<snake_name>.hpp   <Name>_Request, <Name>_Response and the service
                               struct <Name> with Request/Response

and velmarin_interfaces/all_types.hpp, which includes every header and lists
every message, request and response type.

Usage:
  generate.py --out DIR FILE...            write the headers into DIR
  generate.py --list-outputs DIR FILE...   print the paths that would be written
  --package NAME (repeatable) writes only that package's headers and no
  all_types.hpp; the other files are still read, for the types they define.
"""

import argparse
import os
import re
import sys

PRIMITIVES = {
    # name: (C++ type, encoded size)
    'bool': ('bool', 1),
    'byte': ('uint8_t', 1),
    'char': ('uint8_t', 1),
    'int8': ('int8_t', 1),
    'uint8': ('uint8_t', 1),
    'int16': ('int16_t', 2),
    'uint16': ('uint16_t', 2),
    'int32': ('int32_t', 4),
    'uint32': ('uint32_t', 4),
    'int64': ('int64_t', 8),
    'uint64': ('uint64_t', 8),
    'float32': ('float', 4),
    'float64': ('double', 8),
}
INTEGER_RANGES = {
    'byte': (0, 2**8 - 1), 'char': (0, 2**8 - 1),
    'int8': (-2**7, 2**7 - 1), 'uint8': (0, 2**8 - 1),
    'int16': (-2**15, 2**15 - 1), 'uint16': (0, 2**16 - 1),
    'int32': (-2**31, 2**31 - 1), 'uint32': (0, 2**32 - 1),
    'int64': (-2**63, 2**63 - 1), 'uint64': (0, 2**64 - 1),
}
STRING_MIN_SIZE = 4      # length field; an empty string is 4 + 1 bytes
SEQUENCE_MIN_SIZE = 4    # count field
EMPTY_STRUCT_MEMBER = 'structure_needs_at_least_one_member'

NAME_RE = re.compile(r'^[a-z][a-z0-9_]*$')
CPP_KEYWORDS = frozenset("""
    alignas alignof and and_eq asm auto bitand bitor bool break case catch char
    char16_t char32_t class compl const constexpr const_cast continue decltype
    default delete do double dynamic_cast else enum explicit export extern false
    float for friend goto if inline int long mutable namespace new noexcept not
    not_eq nullptr operator or or_eq private protected public register
    reinterpret_cast return short signed sizeof static static_assert static_cast
    struct switch template this thread_local throw true try typedef typeid
    typename union unsigned using virtual void volatile wchar_t while xor xor_eq
    """.split())
CONSTANT_RE = re.compile(r'^([A-Z][A-Z0-9_]*)\s*=\s*(.*)$')
TYPE_RE = re.compile(
    r'^(?:(?P<pkg>[a-z][a-z0-9_]*)/)?(?P<base>[A-Za-z][A-Za-z0-9_]*)'
    r'(?:<=(?P<strbound>[0-9]+))?'
    r'(?P<array>\[(?P<bounded><=)?(?P<size>[0-9]*)\])?$')


class DefinitionError(Exception):
    pass


def snake_case(name):
    """CamelCase to the lower-case file name ROS 2 uses (UInt16 -> u_int16)."""
    value = re.sub(r'(.)([A-Z][a-z]+)', r'\1_\2', name)
    value = re.sub(r'([a-z0-9])([A-Z])', r'\1_\2', value)
    return value.lower()


class FieldType:
    def __init__(self, text, package):
        match = TYPE_RE.match(text)
        if not match:
            raise DefinitionError(f'malformed type "{text}"')
        self.base = match.group('base')
        self.string_bound = int(match.group('strbound') or 0)
        if match.group('strbound') and self.base != 'string':
            raise DefinitionError(f'only strings take a bound: "{text}"')
        if self.base == 'wstring':
            raise DefinitionError('wstring is not supported')
        self.array = None          # None, 'fixed', 'unbounded' or 'bounded'
        self.size = 0
        if match.group('array'):
            if match.group('bounded'):
                self.array, self.size = 'bounded', int(match.group('size') or 0)
                if self.size == 0:
                    raise DefinitionError(f'bounded sequence needs a bound: "{text}"')
            elif match.group('size'):
                self.array, self.size = 'fixed', int(match.group('size'))
                if self.size == 0:
                    raise DefinitionError(f'fixed array needs a size: "{text}"')
            else:
                self.array = 'unbounded'
        self.primitive = self.base in PRIMITIVES
        self.is_string = self.base == 'string'
        if self.primitive or self.is_string:
            if match.group('pkg'):
                raise DefinitionError(f'primitive type with a package: "{text}"')
            self.package = None
        else:
            self.package = match.group('pkg') or package

    @property
    def is_nested(self):
        return not self.primitive and not self.is_string

    def nested_key(self):
        return (self.package, 'msg', self.base)

    def element_cpp(self):
        if self.primitive:
            return PRIMITIVES[self.base][0]
        if self.is_string:
            return 'std::string'
        return f'{self.package}::msg::{self.base}'

    def cpp(self):
        element = self.element_cpp()
        if self.array == 'fixed':
            return f'std::array<{element}, {self.size}>'
        if self.array:
            return f'std::vector<{element}>'
        return element


class Member:
    def __init__(self, field_type, name, default):
        self.type = field_type
        self.name = name
        self.default = default     # text of the default value, or None


class Constant:
    def __init__(self, field_type, name, value):
        self.type = field_type
        self.name = name
        self.value = value


class Struct:
    """One C++ struct: a message, or one half of a service."""

    def __init__(self, package, kind, name, source):
        self.package = package
        self.kind = kind            # 'msg' or 'srv'
        self.name = name            # e.g. Bool, SetBool_Request
        self.source = source
        self.members = []
        self.constants = []

    @property
    def cpp_name(self):
        return f'{self.package}::{self.kind}::{self.name}'

    @property
    def ros_name(self):
        return f'{self.package}/{self.kind}/{self.name}'

    @property
    def dds_name(self):
        return f'{self.package}::{self.kind}::dds_::{self.name}_'


class Interface:
    """One definition file and the header it becomes."""

    def __init__(self, package, kind, name, structs):
        self.package = package
        self.kind = kind
        self.name = name
        self.structs = structs

    @property
    def header(self):
        return f'{self.package}/{self.kind}/{snake_case(self.name)}.hpp'


def strip_comment(line):
    quote = None
    for i, ch in enumerate(line):
        if quote:
            if ch == '\\':
                continue
            if ch == quote:
                quote = None
        elif ch in '"\'':
            quote = ch
        elif ch == '#':
            return line[:i]
    return line


def parse_block(lines, struct):
    for number, raw in lines:
        line = strip_comment(raw).strip()
        if not line:
            continue
        where = f'{struct.source}:{number}'
        parts = line.split(None, 1)
        if len(parts) < 2:
            raise DefinitionError(f'{where}: expected "type name"')
        try:
            field_type = FieldType(parts[0], struct.package)
        except DefinitionError as error:
            raise DefinitionError(f'{where}: {error}')
        rest = parts[1].strip()
        constant = CONSTANT_RE.match(rest)
        if constant:
            if field_type.array or field_type.is_nested:
                raise DefinitionError(f'{where}: constants must be primitives or strings')
            struct.constants.append(Constant(field_type, constant.group(1),
                                             constant.group(2).strip()))
            continue
        name_and_default = rest.split(None, 1)
        name = name_and_default[0]
        if not NAME_RE.match(name) or '__' in name or name.endswith('_'):
            raise DefinitionError(f'{where}: invalid field name "{name}"')
        if name in CPP_KEYWORDS:
            raise DefinitionError(f'{where}: field name "{name}" is a C++ keyword')
        default = name_and_default[1].strip() if len(name_and_default) > 1 else None
        if default is not None and field_type.is_nested:
            raise DefinitionError(f'{where}: nested fields take no default')
        if any(m.name == name for m in struct.members):
            raise DefinitionError(f'{where}: duplicate field "{name}"')
        struct.members.append(Member(field_type, name, default))


def parse_file(path):
    kind = os.path.basename(os.path.dirname(os.path.abspath(path)))
    package = package_of(path)
    name, extension = os.path.splitext(os.path.basename(path))
    if (kind, extension) not in (('msg', '.msg'), ('srv', '.srv')):
        raise DefinitionError(f'{path}: expected <pkg>/msg/<Name>.msg or <pkg>/srv/<Name>.srv')
    with open(path, encoding='utf-8') as handle:
        lines = list(enumerate(handle.read().splitlines(), start=1))
    if kind == 'msg':
        struct = Struct(package, 'msg', name, path)
        parse_block(lines, struct)
        return Interface(package, kind, name, [struct])
    separators = [i for i, (_, text) in enumerate(lines) if text.strip() == '---']
    if len(separators) != 1:
        raise DefinitionError(f'{path}: a service needs exactly one "---" line')
    request = Struct(package, 'srv', name + '_Request', path)
    response = Struct(package, 'srv', name + '_Response', path)
    parse_block(lines[:separators[0]], request)
    parse_block(lines[separators[0] + 1:], response)
    return Interface(package, kind, name, [request, response])


# --- literals ---------------------------------------------------------------

def split_list(text, where):
    text = text.strip()
    if not (text.startswith('[') and text.endswith(']')):
        raise DefinitionError(f'{where}: array default must be written [a, b, ...]')
    body = text[1:-1].strip()
    if not body:
        return []
    items, current, quote = [], '', None
    for ch in body:
        if quote:
            current += ch
            if ch == quote and not current.endswith('\\' + quote):
                quote = None
        elif ch in '"\'':
            quote = ch
            current += ch
        elif ch == ',':
            items.append(current.strip())
            current = ''
        else:
            current += ch
    items.append(current.strip())
    return items


def unquote(text):
    text = text.strip()
    if len(text) >= 2 and text[0] == text[-1] and text[0] in '"\'':
        body = text[1:-1]
        return re.sub(r'\\(.)', r'\1', body)
    return text


def cpp_string_literal(value):
    out = '"'
    for byte in value.encode('utf-8'):
        ch = chr(byte)
        if ch == '"' or ch == '\\':
            out += '\\' + ch
        elif 0x20 <= byte < 0x7f:
            out += ch
        else:
            out += '\\%03o' % byte
    return out + '"'


def scalar_literal(base, text, where):
    text = text.strip()
    if base == 'bool':
        lowered = text.lower()
        if lowered in ('true', '1'):
            return 'true'
        if lowered in ('false', '0'):
            return 'false'
        raise DefinitionError(f'{where}: "{text}" is not a bool')
    if base == 'string':
        return cpp_string_literal(unquote(text))
    if base in ('float32', 'float64'):
        try:
            value = float(text)
        except ValueError:
            raise DefinitionError(f'{where}: "{text}" is not a number')
        literal = repr(value)
        if literal in ('inf', '-inf', 'nan'):
            raise DefinitionError(f'{where}: non-finite defaults are not supported')
        if '.' not in literal and 'e' not in literal:
            literal += '.0'
        return literal + ('f' if base == 'float32' else '')
    try:
        value = int(text, 0)
    except ValueError:
        raise DefinitionError(f'{where}: "{text}" is not an integer')
    low, high = INTEGER_RANGES[base]
    if not low <= value <= high:
        raise DefinitionError(f'{where}: {value} is out of range for {base}')
    wide = base in ('int64', 'uint64')
    if low == 0:
        return f'{value}u' + ('ll' if wide else '')
    if value == low:
        return f'({value + 1}' + ('ll' if wide else '') + ' - 1)'
    return f'{value}' + ('ll' if wide else '')


def check_string_bound(field_type, text, where):
    if field_type.string_bound and len(unquote(text).encode('utf-8')) > field_type.string_bound:
        raise DefinitionError(f'{where}: default exceeds the string bound')


def default_initializer(member, where):
    """C++ expression for the member's initial value when defaults apply."""
    field_type = member.type
    if member.default is None:
        return None
    if not field_type.array:
        check_string_bound(field_type, member.default, where)
        return scalar_literal(field_type.base, member.default, where)
    items = split_list(member.default, where)
    if field_type.array == 'fixed' and len(items) != field_type.size:
        raise DefinitionError(f'{where}: fixed array default needs {field_type.size} values')
    if field_type.array == 'bounded' and len(items) > field_type.size:
        raise DefinitionError(f'{where}: default exceeds the sequence bound')
    for item in items:
        check_string_bound(field_type, item, where)
    values = ', '.join(scalar_literal(field_type.base, item, where) for item in items)
    if field_type.array == 'fixed':
        return f'{field_type.cpp()}{{{{{values}}}}}'
    return f'{field_type.cpp()}{{{values}}}'


def zero_initializer(member):
    """Mem-initializer argument that zeroes the member; None: leave to its type."""
    field_type = member.type
    if field_type.array == 'fixed':
        return ''           # value-initialised: zeros, empty strings, default structs
    if field_type.array or field_type.is_string:
        return None
    if field_type.is_nested:
        return "_init"
    return 'false' if field_type.base == 'bool' else '0'


# --- sizes ------------------------------------------------------------------

class Registry:
    def __init__(self, interfaces):
        self.structs = {}
        for interface in interfaces:
            for struct in interface.structs:
                key = (struct.package, struct.kind, struct.name)
                if key in self.structs:
                    raise DefinitionError(f'{struct.source}: type defined twice')
                self.structs[key] = struct
        self.interfaces = interfaces
        self._min = {}
        for struct in self.structs.values():
            for member in struct.members:
                if member.type.is_nested and member.type.nested_key() not in self.structs:
                    raise DefinitionError(
                        f'{struct.source}: unknown type '
                        f'{member.type.package}/{member.type.base}')
            if not struct.members:
                struct.members.append(Member(FieldType('uint8', struct.package),
                                             EMPTY_STRUCT_MEMBER, None))

    def element_min_size(self, field_type):
        if field_type.primitive:
            return PRIMITIVES[field_type.base][1]
        if field_type.is_string:
            return STRING_MIN_SIZE
        return self.min_size(self.structs[field_type.nested_key()])

    def member_min_size(self, field_type):
        if field_type.array == 'fixed':
            return field_type.size * self.element_min_size(field_type)
        if field_type.array:
            return SEQUENCE_MIN_SIZE
        return self.element_min_size(field_type)

    def min_size(self, struct, visiting=()):
        key = (struct.package, struct.kind, struct.name)
        if key in visiting:
            raise DefinitionError(f'{struct.source}: type contains itself')
        if key not in self._min:
            total = 0
            for member in struct.members:
                if member.type.is_nested:
                    self.min_size(self.structs[member.type.nested_key()], visiting + (key,))
                total += self.member_min_size(member.type)
            self._min[key] = max(total, 1)
        return self._min[key]

    def fixed_size(self, struct):
        for member in struct.members:
            t = member.type
            if t.is_string or t.array in ('bounded', 'unbounded'):
                return False
            if t.is_nested and not self.fixed_size(self.structs[t.nested_key()]):
                return False
        return True

    def bounded_size(self, struct):
        for member in struct.members:
            t = member.type
            if t.is_string and not t.string_bound:
                return False
            if t.array == 'unbounded':
                return False
            if t.is_nested and not self.bounded_size(self.structs[t.nested_key()]):
                return False
        return True


# --- emission ---------------------------------------------------------------

def emit_struct(struct, out):
    name = struct.name
    where = struct.source
    out.append(f'struct {name}')
    out.append('{')
    out.append(f'  using Type = {name};')
    out.append('')
    defaults = []
    zeros = []
    for member in struct.members:
        defaults.append((member, default_initializer(member, where)))
        zeros.append((member, zero_initializer(member)))
    out.append(f'  explicit {name}(')
    out.append('    rosidl_runtime_cpp::MessageInitialization _init =')
    out.append('    rosidl_runtime_cpp::MessageInitialization::ALL)')
    plain = [f'{m.name}({value})' for m, value in zeros if value is not None]
    if plain:
        out.append('  : ' + ',\n    '.join(plain))
    out.append('  {')
    with_defaults = [(m, v) for m, v in defaults if m.default is not None]
    if with_defaults:
        out.append('    if (_init != rosidl_runtime_cpp::MessageInitialization::ZERO) {')
        for member, value in with_defaults:
            out.append(f'      {member.name} = {value};')
        out.append('    }')
    else:
        out.append('    (void)_init;')
    out.append('  }')
    out.append('')
    for member in struct.members:
        out.append(f'  using _{member.name}_type = {member.type.cpp()};')
        out.append(f'  _{member.name}_type {member.name};')
    out.append('')
    for member in struct.members:
        out.append(f'  Type & set__{member.name}(const _{member.name}_type & _arg)')
        out.append('  {')
        out.append(f'    {member.name} = _arg;')
        out.append('    return *this;')
        out.append('  }')
    if struct.constants:
        out.append('')
        for constant in struct.constants:
            where_c = f'{where}: constant {constant.name}'
            if constant.type.is_string:
                check_string_bound(constant.type, constant.value, where_c)
                out.append(f'  static constexpr const char * {constant.name} = '
                           f'{scalar_literal("string", constant.value, where_c)};')
            else:
                out.append(f'  static constexpr {constant.type.cpp()} {constant.name} = '
                           f'{scalar_literal(constant.type.base, constant.value, where_c)};')
    out.append('')
    out.append(f'  using RawPtr = {name} *;')
    out.append(f'  using ConstRawPtr = const {name} *;')
    out.append(f'  using SharedPtr = std::shared_ptr<{name}>;')
    out.append(f'  using ConstSharedPtr = std::shared_ptr<const {name}>;')
    out.append(f'  using UniquePtr = std::unique_ptr<{name}>;')
    out.append(f'  using ConstUniquePtr = std::unique_ptr<const {name}>;')
    out.append(f'  using WeakPtr = std::weak_ptr<{name}>;')
    out.append(f'  using ConstWeakPtr = std::weak_ptr<const {name}>;')
    out.append('')
    out.append(f'  bool operator==(const {name} & other) const')
    out.append('  {')
    out.append('    return ' + ' &&\n      '.join(
        f'{m.name} == other.{m.name}' for m in struct.members) + ';')
    out.append('  }')
    out.append(f'  bool operator!=(const {name} & other) const')
    out.append('  {')
    out.append('    return !(*this == other);')
    out.append('  }')
    out.append('};')


def emit_serialize_member(member, registry, out):
    t = member.type
    field = f'message.{member.name}'
    bound = t.size if t.array == 'bounded' else 0
    if t.array and (t.primitive):
        if t.array == 'fixed':
            out.append(f'    writer.write_array({field});')
        else:
            out.append(f'    writer.write_sequence({field}, {bound});')
        return
    if t.array:
        if t.array != 'fixed':
            out.append(f'    writer.write_length({field}.size(), {bound});')
        out.append(f'    for (const auto & element : {field}) {{')
        out.append('  ' + serialize_element('element', t))
        out.append('    }')
        return
    out.append(serialize_element(field, t))


def serialize_element(expression, t):
    if t.primitive:
        return f'    writer.write({expression});'
    if t.is_string:
        return f'    writer.write_string({expression}, {t.string_bound});'
    return f'    TypeSupport<{t.element_cpp()}>::serialize(writer, {expression});'


def deserialize_element(expression, t):
    if t.primitive:
        return f'    reader.read({expression});'
    if t.is_string:
        return f'    reader.read_string({expression}, {t.string_bound});'
    return f'    TypeSupport<{t.element_cpp()}>::deserialize(reader, {expression});'


def emit_deserialize_member(member, registry, out):
    t = member.type
    field = f'message.{member.name}'
    bound = t.size if t.array == 'bounded' else 0
    if t.array and t.primitive:
        if t.array == 'fixed':
            out.append(f'    reader.read_array({field});')
        else:
            out.append(f'    reader.read_sequence({field}, {bound});')
        return
    if t.array:
        if t.array != 'fixed':
            out.append(f'    {field}.resize(reader.read_length('
                       f'{bound}, {registry.element_min_size(t)}));')
        out.append(f'    for (auto & element : {field}) {{')
        out.append('  ' + deserialize_element('element', t))
        out.append('    }')
        return
    out.append(deserialize_element(field, t))


def emit_name_traits(cpp, ros_name, out):
    out.append('template<>')
    out.append(f'inline const char * data_type<{cpp}>()')
    out.append('{')
    out.append(f'  return "{cpp}";')
    out.append('}')
    out.append('template<>')
    out.append(f'inline const char * name<{cpp}>()')
    out.append('{')
    out.append(f'  return "{ros_name}";')
    out.append('}')


def emit_traits(struct, registry, role, out):
    cpp = struct.cpp_name
    emit_name_traits(cpp, struct.ros_name, out)
    fixed = 'true' if registry.fixed_size(struct) else 'false'
    bounded = 'true' if registry.bounded_size(struct) else 'false'
    out.append('template<>')
    out.append(f'struct has_fixed_size<{cpp}> : std::integral_constant<bool, {fixed}> {{}};')
    out.append('template<>')
    out.append(f'struct has_bounded_size<{cpp}> : std::integral_constant<bool, {bounded}> {{}};')
    out.append('template<>')
    out.append(f'struct is_message<{cpp}> : std::true_type {{}};')
    if role:
        out.append('template<>')
        out.append(f'struct is_service_{role}<{cpp}> : std::true_type {{}};')


def emit_type_support(struct, registry, out):
    cpp = struct.cpp_name
    out.append('template<>')
    out.append(f'struct TypeSupport<{cpp}>')
    out.append('{')
    out.append(f'  static constexpr const char * dds_type_name = "{struct.dds_name}";')
    out.append(f'  static constexpr std::size_t min_size = {registry.min_size(struct)};')
    out.append('')
    out.append(f'  static void serialize(Writer & writer, const {cpp} & message)')
    out.append('  {')
    for member in struct.members:
        emit_serialize_member(member, registry, out)
    out.append('  }')
    out.append('')
    out.append(f'  static void deserialize(Reader & reader, {cpp} & message)')
    out.append('  {')
    for member in struct.members:
        emit_deserialize_member(member, registry, out)
    out.append('  }')
    out.append('')
    out.append('  // Calls visitor(FieldInfo, field) for every field, in definition order.')
    out.append('  template<typename Message, typename Visitor>')
    out.append('  static void for_each_field(Message & message, Visitor && visitor)')
    out.append('  {')
    for member in struct.members:
        t = member.type
        bound = t.size if t.array == 'bounded' else 0
        out.append(f'    visitor(FieldInfo{{"{member.name}", {t.string_bound}, {bound}}}, '
                   f'message.{member.name});')
    out.append('  }')
    out.append('};')


def emit_interface(interface, registry):
    out = []
    out.append(f'// Generated from {interface.package}/{interface.kind}/{interface.name}'
               f'.{interface.kind} by interfaces/generate.py. Do not edit.')
    out.append('#pragma once')
    out.append('')
    out.append('#include <array>')
    out.append('#include <cstdint>')
    out.append('#include <memory>')
    out.append('#include <string>')
    out.append('#include <type_traits>')
    out.append('#include <vector>')
    out.append('')
    out.append('#include <rosidl_runtime_cpp/message_initialization.hpp>')
    out.append('#include <rosidl_runtime_cpp/traits.hpp>')
    out.append('#include <velmarin_interfaces/cdr.hpp>')
    out.append('#include <velmarin_interfaces/field_info.hpp>')
    includes = set()
    for struct in interface.structs:
        for member in struct.members:
            if member.type.is_nested:
                nested = registry.structs[member.type.nested_key()]
                includes.add(f'{nested.package}/msg/{snake_case(nested.name)}.hpp')
    for include in sorted(includes):
        out.append(f'#include <{include}>')
    out.append('')
    out.append(f'namespace {interface.package}')
    out.append('{')
    out.append(f'namespace {interface.kind}')
    out.append('{')
    for struct in interface.structs:
        out.append('')
        emit_struct(struct, out)
    if interface.kind == 'srv':
        out.append('')
        out.append(f'struct {interface.name}')
        out.append('{')
        out.append(f'  using Request = {interface.name}_Request;')
        out.append(f'  using Response = {interface.name}_Response;')
        out.append('};')
    out.append('')
    out.append(f'}}  // namespace {interface.kind}')
    out.append(f'}}  // namespace {interface.package}')
    out.append('')
    out.append('namespace rosidl_generator_traits')
    out.append('{')
    out.append('')
    roles = ['request', 'response'] if interface.kind == 'srv' else [None]
    for struct, role in zip(interface.structs, roles):
        emit_traits(struct, registry, role, out)
        out.append('')
    if interface.kind == 'srv':
        cpp = f'{interface.package}::srv::{interface.name}'
        emit_name_traits(cpp, f'{interface.package}/srv/{interface.name}', out)
        out.append('template<>')
        out.append(f'struct is_service<{cpp}> : std::true_type {{}};')
        out.append('')
    out.append('}  // namespace rosidl_generator_traits')
    out.append('')
    out.append('namespace velmarin_interfaces::cdr')
    out.append('{')
    for struct in interface.structs:
        out.append('')
        emit_type_support(struct, registry, out)
    out.append('')
    out.append('}  // namespace velmarin_interfaces::cdr')
    return '\n'.join(out) + '\n'


def emit_all_types(interfaces):
    out = ['// Generated by interfaces/generate.py. Do not edit.',
           '// Every interface header, and the list of every message, request and',
           '// response type (for code that handles them all alike).',
           '#pragma once', '']
    for interface in interfaces:
        out.append(f'#include <{interface.header}>')
    names = [s.cpp_name for i in interfaces for s in i.structs]
    out.append('')
    out.append('#define VELMARIN_INTERFACES_ALL_TYPES \\')
    out.append(', \\\n'.join(f'  {n}' for n in names))
    return '\n'.join(out) + '\n'


ALL_TYPES_HEADER = 'velmarin_interfaces/all_types.hpp'


def load(paths):
    interfaces = sorted((parse_file(p) for p in paths),
                        key=lambda i: (i.package, i.kind, i.name))
    return interfaces, Registry(interfaces)


def write_file(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as handle:
        handle.write(text)


def package_of(path):
    return os.path.basename(os.path.dirname(os.path.dirname(os.path.abspath(path))))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--out', help='output directory')
    parser.add_argument('--list-outputs', metavar='DIR',
                        help='print the headers that would be written to DIR')
    parser.add_argument('--package', action='append', default=[],
                        help='write only this package (repeatable)')
    parser.add_argument('files', nargs='+')
    args = parser.parse_args(argv)
    wanted = set(args.package)

    def selected(package):
        return not wanted or package in wanted

    try:
        if args.list_outputs:
            # Only the names are needed here; full parsing happens at build time.
            for path in sorted(args.files):
                if not selected(package_of(path)):
                    continue
                kind = os.path.basename(os.path.dirname(os.path.abspath(path)))
                name = os.path.splitext(os.path.basename(path))[0]
                print(os.path.join(args.list_outputs, package_of(path), kind,
                                   snake_case(name) + '.hpp'))
            if not wanted:
                print(os.path.join(args.list_outputs, ALL_TYPES_HEADER))
            return 0
        if not args.out:
            parser.error('--out or --list-outputs is required')
        interfaces, registry = load(args.files)
        for interface in interfaces:
            for struct in interface.structs:
                registry.min_size(struct)
            if selected(interface.package):
                write_file(os.path.join(args.out, interface.header),
                           emit_interface(interface, registry))
        if not wanted:
            write_file(os.path.join(args.out, ALL_TYPES_HEADER), emit_all_types(interfaces))
    except (DefinitionError, OSError) as error:
        print(f'generate.py: error: {error}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
