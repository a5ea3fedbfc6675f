#!/usr/bin/env python3
"""Checks every system call that the runner issues itself, not through a C
library wrapper, against the app seccomp policy of each Android release from
8.0 on, for each of the four ABIs.  Zygote installs that policy in every app
process, and a call outside it kills the caller with SIGSYS.

  seccomp-policy-check.py [--kit DIR] [--source FILE]
  seccomp-policy-check.py --self-test [--kit DIR] [--source FILE]
  seccomp-policy-check.py --app-policy RELEASE ABI [--kit DIR]

With --app-policy it prints the app policy of one release (its label, as 13
or 12L, or its SDK level) for one ABI (arm, arm64, x86, x86_64 or the
Android names), one system-call name a line, sorted: what
scripts/android/seccomp-app-filter.sh builds a filter from.

The raw calls are read from the source (by default the runner's
package_manager_runner.cpp), once for each ABI, after its preprocessor
conditions are decided for that ABI: a condition on the architecture or on a
macro that the file defines is decided; one on anything else (a build option,
a name the headers may or may not define) takes every branch.  A raw call is
a call of syscall() or of a function that enters the kernel with the
system-call instruction of an asm statement, whose number is its first
parameter; its first argument must be a __NR_ name, or a macro of the file
that stands for one.  A file-scope asm statement that enters the kernel must
define one function (one .globl) and name one __NR_ name, spelled into its
instructions: each call of that function is a raw call of that name.
Anything else, a __NR_ name used otherwise, or no raw
call at all, is refused as not understood.  A call that follows
`if (!GATE()) return` in its function, where GATE's Android definition
compares the ro.build.version.sdk property with `>= N`, is asked for from
SDK level N only.

The policies come from seccomp-policies.tar.xz of the seccomp kit, checked
against its SHA256SUMS: DIR, else the directory ANDROID_SECCOMP_KIT names,
else ../shared/android-seccomp-kit beside the checkout.  As bionic's
genseccomp builds it, the app policy of an ABI is SYSCALLS.TXT less the app
and common blocklists, plus the app and common allowlists (one unsuffixed
file of each in 8.x).

Exits 1 when a call is outside a policy (or a self-test case fails), 2 on
input it does not understand.
"""
import argparse
import bisect
import hashlib
import io
import os
import re
import sys
import tarfile

ABIS = ("arm", "arm64", "x86", "x86_64")
ABI_NAME = {"arm": "armeabi-v7a", "arm64": "arm64-v8a", "x86": "x86", "x86_64": "x86_64"}
# The architectures the policy files may name; lp32 and lp64 stand for the
# ones without and with 64 in their names.
POLICY_ARCHES = ("arm", "arm64", "mips", "mips64", "riscv64", "x86", "x86_64")
# Release folder -> (label, SDK level).  Every one but 12L must be there.
RELEASES = {
    "8.0.0": ("8.0", 26), "8.1.0": ("8.1", 27), "9.0.0": ("9", 28), "10.0.0": ("10", 29),
    "11.0.0": ("11", 30), "12.0.0": ("12", 31), "12.1.0": ("12L", 32), "13.0.0": ("13", 33),
    "14.0.0": ("14", 34), "15.0.0": ("15", 35),
}
OPTIONAL_RELEASES = {"12.1.0"}
ARCHIVE = "seccomp-policies.tar.xz"

# What the compiler tells each ABI about the platform.  A macro named here is
# decided (defined or not) for every ABI; any other macro that the file does
# not define itself is unknown.
PLATFORM_MACROS = ("__ANDROID__", "__linux__", "__BIONIC__", "__LP64__", "_LP64", "__arm__",
                   "__aarch64__", "__i386__", "__x86_64__", "__riscv", "__riscv_xlen", "__mips__",
                   "__GLIBC__")
DEFINED = {
    "arm": {"__ANDROID__", "__linux__", "__BIONIC__", "__arm__"},
    "arm64": {"__ANDROID__", "__linux__", "__BIONIC__", "__LP64__", "_LP64", "__aarch64__"},
    "x86": {"__ANDROID__", "__linux__", "__BIONIC__", "__i386__"},
    "x86_64": {"__ANDROID__", "__linux__", "__BIONIC__", "__LP64__", "_LP64", "__x86_64__"},
}
UNDEFINED = object()
FUNCTION_LIKE = "<function-like macro>"

KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype",
            "alignas", "noexcept", "__attribute__", "static_assert", "typeid", "defined"}
TRAILING_QUALIFIERS = {"const", "noexcept", "override", "final", "volatile"}
ASM = re.compile(r"\b(?:__asm__|__asm|asm)\b\s*"
                 r"(?:(?:volatile|__volatile__|__volatile|goto|inline)\s*)*\(")
# The instructions that enter the kernel: arm/arm64 svc (swi), x86 int $0x80
# and sysenter, x86_64 syscall, riscv ecall.
SYSCALL_INSTRUCTION = re.compile(
    r"(?<![\w.%$])(?:svc|swi|syscall|sysenter|ecall)\b|(?<![\w.%$])int\s+\$?0x80\b")
NR_NAME = re.compile(r"\b__NR_([A-Za-z0-9_]+)\b")
SDK_PROPERTY = "ro.build.version.sdk"


class NotUnderstood(Exception):
    """Input that the check cannot judge: exit status 2."""


# --- the source ---------------------------------------------------------------

def strip_source(text):
    """(code, code_with_strings): comments blanked in both, the insides of
    string and character literals blanked in the first; same length and
    lines as text."""
    code, full = [], []
    i, n = 0, len(text)

    def blank(s):
        return re.sub(r"[^\n]", " ", s)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            code.append(blank(text[i:end]))
            full.append(blank(text[i:end]))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            if end < 0:
                raise NotUnderstood("a comment that never ends")
            end += 2
            code.append(blank(text[i:end]))
            full.append(blank(text[i:end]))
            i = end
        elif c == '"' or c == "'":
            start = i
            # A quote inside a number is a digit separator (1'000).
            token = re.search(r"[A-Za-z0-9_.']*$", text[max(0, i - 64):i]).group(0)
            if c == "'" and token[:1].isdigit():
                code.append(c)
                full.append(c)
                i += 1
                continue
            raw = re.search(r"(?:^|[^A-Za-z0-9_])(?:u8|u|U|L)?R$", text[max(0, i - 4):i])
            if c == '"' and raw:
                m = re.match(r'"([^()\\\s]{0,16})\(', text[i:])
                if not m:
                    raise NotUnderstood("a raw string literal at offset %d" % i)
                end = text.find(")" + m.group(1) + '"', i)
                if end < 0:
                    raise NotUnderstood("a raw string literal that never ends")
                end += len(m.group(1)) + 2
            else:
                end = i + 1
                while end < n and text[end] != c:
                    if text[end] == "\\":
                        end += 1
                    elif text[end] == "\n":
                        raise NotUnderstood("a literal that runs past its line at offset %d" % i)
                    end += 1
                if end >= n:
                    raise NotUnderstood("a literal that never ends")
                end += 1
            code.append(c + blank(text[start + 1:end - 1]) + text[end - 1])
            full.append(text[start:end])
            i = end
        else:
            code.append(c)
            full.append(c)
            i += 1
    return "".join(code), "".join(full)


class Macros:
    """Each macro's possible values: a string, UNDEFINED or FUNCTION_LIKE.
    A macro with no entry is unknown."""

    def __init__(self, abi):
        self.values = {}
        for name in PLATFORM_MACROS:
            self.values[name] = {"1"} if name in DEFINED[abi] else {UNDEFINED}

    def define(self, name, value, certain):
        if certain:
            self.values[name] = {value}
        elif name in self.values:
            self.values[name] = self.values[name] | {value}
        # else: unknown before, unknown after.

    def is_defined(self, name):
        if name not in self.values:
            return None
        answers = {value is not UNDEFINED for value in self.values[name]}
        return answers.pop() if len(answers) == 1 else None

    def number(self, name, depth=0):
        if name not in self.values or depth > 16:
            return None
        numbers = set()
        for value in self.values[name]:
            if value is UNDEFINED:
                numbers.add(0)
            elif value is FUNCTION_LIKE:
                return None
            elif re.fullmatch(r"[A-Za-z_]\w*", value):
                numbers.add(self.number(value, depth + 1))
            else:
                numbers.add(integer(value))
        return numbers.pop() if len(numbers) == 1 else None


def integer(text):
    m = re.fullmatch(r"(0[xX][0-9A-Fa-f]+|\d+)[uUlL]*", text.strip())
    return int(m.group(1), 0) if m else None


CONDITION_TOKEN = re.compile(r"\s*(?:(\|\||&&|==|!=|<=|>=|[!()<>])|([A-Za-z_]\w*)"
                             r"|(0[xX][0-9A-Fa-f]+|\d+)[uUlL]*)")


def evaluate(expression, macros, where):
    """The value of a preprocessor condition: a number, or None when it
    depends on a macro that is unknown here."""
    tokens = []
    pos = 0
    expression = expression.strip()
    while pos < len(expression):
        m = CONDITION_TOKEN.match(expression, pos)
        if not m or m.end() == pos:
            raise NotUnderstood("%s: the condition %r" % (where, expression))
        tokens.append(m.group(1) or m.group(2) or int(m.group(3), 0))
        pos = m.end()
    tokens.append(None)
    at = [0]

    def peek():
        return tokens[at[0]]

    def take(expected=None):
        token = tokens[at[0]]
        if expected is not None and token != expected:
            raise NotUnderstood("%s: the condition %r" % (where, expression))
        at[0] += 1
        return token

    def primary():
        token = take()
        if token == "!":
            value = primary()
            return None if value is None else int(not value)
        if token == "(":
            value = disjunction()
            take(")")
            return value
        if token == "defined":
            parens = peek() == "("
            if parens:
                take("(")
            name = take()
            if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z_]\w*", name):
                raise NotUnderstood("%s: the condition %r" % (where, expression))
            if parens:
                take(")")
            answer = macros.is_defined(name)
            return None if answer is None else int(answer)
        if isinstance(token, int):
            return token
        if isinstance(token, str) and re.fullmatch(r"[A-Za-z_]\w*", token):
            if peek() == "(":  # a function-like macro or __has_include
                raise NotUnderstood("%s: the condition %r" % (where, expression))
            return macros.number(token)
        raise NotUnderstood("%s: the condition %r" % (where, expression))

    def comparison():
        left = primary()
        while peek() in ("==", "!=", "<", ">", "<=", ">="):
            operator = take()
            right = primary()
            if left is None or right is None:
                left = None
            else:
                left = int({"==": left == right, "!=": left != right, "<": left < right,
                            ">": left > right, "<=": left <= right, ">=": left >= right}[operator])
        return left

    def conjunction():
        left = comparison()
        while peek() == "&&":
            take()
            right = comparison()
            if left == 0 or right == 0:
                left = 0
            elif left is None or right is None:
                left = None
            else:
                left = 1
        return left

    def disjunction():
        left = conjunction()
        while peek() == "||":
            take()
            right = conjunction()
            if (left is not None and left != 0) or (right is not None and right != 0):
                left = 1
            elif left is None or right is None:
                left = None
            else:
                left = 0
        return left

    value = disjunction()
    if peek() is not None:
        raise NotUnderstood("%s: the condition %r" % (where, expression))
    return value


def preprocess(code, full, abi):
    """The lines that may be compiled for abi, others and directives blanked,
    in both texts, and the file's macros."""
    macros = Macros(abi)
    lines = code.split("\n")
    full_lines = full.split("\n")
    # Each frame: the state of the branch ("yes", "maybe", "no"), whether an
    # earlier branch was taken (the same three), and whether the whole
    # conditional lies in a skipped branch.
    stack = []
    out, out_full = [], []

    def current():
        states = [frame[0] for frame in stack]
        if "no" in states:
            return "no"
        return "maybe" if "maybe" in states else "yes"

    i = 0
    while i < len(lines):
        line = lines[i]
        number = i + 1
        if not line.lstrip().startswith("#"):
            keep = current() != "no"
            out.append(line if keep else "")
            out_full.append(full_lines[i] if keep else "")
            i += 1
            continue
        directive = line.lstrip()[1:]
        span = 1
        while directive.endswith("\\") and i + span < len(lines):
            directive = directive[:-1] + " " + lines[i + span]
            span += 1
        out.extend([""] * span)
        out_full.extend([""] * span)
        i += span
        m = re.match(r"\s*([a-z_]*)\s*(.*)$", directive)
        word, rest = m.group(1), m.group(2).strip()
        where = "line %d" % number
        active = current()

        def branch(value, taken):
            """The state of a branch whose condition is value, after branches
            of which one was surely, maybe or not taken; and the new taken."""
            if taken == "yes" or value == 0:
                return "no", taken
            if value is None:
                return "maybe", "maybe"
            return ("yes" if taken == "no" else "maybe"), "yes"

        if word in ("if", "ifdef", "ifndef") and active == "no":
            stack.append(["no", "yes", True])  # skipped unread, as the compiler does
        elif word in ("if", "ifdef", "ifndef"):
            if word == "if":
                value = evaluate(rest, macros, where)
            else:
                if not re.fullmatch(r"[A-Za-z_]\w*", rest):
                    raise NotUnderstood("%s: #%s %s" % (where, word, rest))
                answer = macros.is_defined(rest)
                value = None if answer is None else int(answer == (word == "ifdef"))
            state, taken = branch(value, "no")
            stack.append([state, taken, False])
        elif word in ("elif", "else"):
            if not stack:
                raise NotUnderstood("%s: #%s without #if" % (where, word))
            if stack[-1][2]:
                continue
            taken = stack[-1][1]
            value = 1 if word == "else" or taken == "yes" else evaluate(rest, macros, where)
            stack[-1][:2] = branch(value, taken)
        elif word == "endif":
            if not stack:
                raise NotUnderstood("%s: #endif without #if" % where)
            stack.pop()
        elif word == "define":
            if active == "no":
                continue
            m = re.match(r"([A-Za-z_]\w*)(\()?\s*(.*)$", rest)
            if not m:
                raise NotUnderstood("%s: #define %s" % (where, rest))
            value = FUNCTION_LIKE if m.group(2) else m.group(3).strip()
            macros.define(m.group(1), value, active == "yes")
        elif word == "undef":
            if active != "no":
                macros.define(rest, UNDEFINED, active == "yes")
        elif word in ("include", "pragma", "error", "warning", "line", ""):
            pass
        else:
            raise NotUnderstood("%s: #%s" % (where, word))
    if stack:
        raise NotUnderstood("an #if without its #endif")
    return "\n".join(out), "\n".join(out_full), macros


def matching(text, start, opening, closing):
    """The index of the bracket that closes the one at start."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == opening:
            depth += 1
        elif text[i] == closing:
            depth -= 1
            if depth == 0:
                return i
    raise NotUnderstood("an unbalanced %s at line %d" % (opening, text.count("\n", 0, start) + 1))


def split_arguments(text):
    """Splits at the top level's commas."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [part.strip() for part in parts]


class Function:
    def __init__(self, name, name_at, params, body_start, body_end):
        self.name, self.name_at = name, name_at
        self.body_start, self.body_end = body_start, body_end
        params = [p for p in split_arguments(params) if p and p != "void"]
        first = params[0].split("=")[0].strip() if params else ""
        m = re.search(r"([A-Za-z_]\w*)\s*$", first)
        self.first_param = m.group(1) if m and len(first.split()) > 1 else None


def functions_of(code):
    """Every function definition: a { after `name(...)` and qualifiers."""
    found = []
    for m in re.finditer(r"\{", code):
        j = m.start() - 1
        while True:
            while j >= 0 and code[j].isspace():
                j -= 1
            word = re.search(r"[A-Za-z_]\w*$", code[max(0, j - 64):j + 1])
            if word and word.group(0) in TRAILING_QUALIFIERS:
                j -= len(word.group(0))
                continue
            break
        if j < 0 or code[j] != ")":
            continue
        depth, k = 0, j
        while k >= 0:
            if code[k] == ")":
                depth += 1
            elif code[k] == "(":
                depth -= 1
                if depth == 0:
                    break
            k -= 1
        if k < 0:
            raise NotUnderstood("an unbalanced ) at line %d" % (code.count("\n", 0, j) + 1))
        window = max(0, k - 256)
        name = re.search(r"([A-Za-z_]\w*)\s*$", code[window:k])
        if not name or name.group(1) in KEYWORDS:
            continue
        found.append(Function(name.group(1), window + name.start(1), code[k + 1:j], m.start(),
                              matching(code, m.start(), "{", "}")))
    return found


def enclosing(functions, at):
    inside = [f for f in functions if f.body_start < at < f.body_end]
    return max(inside, key=lambda f: f.body_start) if inside else None


class Call:
    def __init__(self, name, line, entry, function, min_sdk, gate):
        self.name, self.line, self.entry, self.function = name, line, entry, function
        self.min_sdk, self.gate = min_sdk, gate

    def describe(self):
        where = "%s() line %d, through %s()" % (self.function or "file scope", self.line, self.entry)
        if self.gate:
            where += ", from SDK %d (%s)" % (self.min_sdk, self.gate)
        return where


def gates_of(code, full, functions, where):
    """{function: SDK level} for the functions that compare the SDK property
    with >= N (or > N)."""
    gates = {}
    for f in functions:
        if SDK_PROPERTY not in full[f.body_start:f.body_end]:
            continue
        body = code[f.body_start:f.body_end]
        comparisons = re.findall(r"(>=|>)\s*(\d+)\b", body)
        if len(comparisons) != 1:
            raise NotUnderstood("%s: %s() reads %s but has %d comparisons >= N, not one"
                                % (where, f.name, SDK_PROPERTY, len(comparisons)))
        operator, level = comparisons[0]
        level = int(level) + (1 if operator == ">" else 0)
        if f.name in gates and gates[f.name] != level:
            raise NotUnderstood("%s: %s() is defined twice with levels %d and %d"
                                % (where, f.name, gates[f.name], level))
        gates[f.name] = level
    return gates


def raw_calls(source_text, abi):
    """The raw system calls of the source compiled for abi: [Call]."""
    code, full = strip_source(source_text)
    code, full, macros = preprocess(code, full, abi)
    newlines = [m.start() for m in re.finditer(r"\n", code)]

    def line_of(at):
        return bisect.bisect_left(newlines, at) + 1

    where = ABI_NAME[abi]
    functions = functions_of(code)
    headers = {f.name_at for f in functions}

    # Functions whose asm enters the kernel: each takes the number first,
    # unless it is a file-scope asm function of its own, whose number is the
    # one __NR_ name spelled into its instructions.
    entries = {"syscall"}
    fixed = {}
    used = set()
    for m in ASM.finditer(code):
        close = matching(code, m.end() - 1, "(", ")")
        strings = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', full[m.end():close]))
        strings = strings.replace("\\n", "\n").replace("\\t", "\t")
        if not SYSCALL_INSTRUCTION.search(strings):
            continue
        f = enclosing(functions, m.start())
        if f is None:
            labels = re.findall(r"^\s*\.globl\s+([A-Za-z_]\w*)\s*$", strings, re.M)
            names = list(NR_NAME.finditer(code, m.end(), close))
            if len(labels) != 1 or len(names) != 1:
                raise NotUnderstood("%s, line %d: a file-scope system-call instruction that is not one "
                                    "function (.globl) of one __NR_ name" % (where, line_of(m.start())))
            fixed[labels[0]] = names[0].group(1)
            used.update(range(names[0].start(), names[0].end()))
            continue
        operands = code[f.body_start:m.start()] + code[m.end():close]
        if f.first_param is None or not re.search(r"\b%s\b" % f.first_param, operands):
            raise NotUnderstood("%s, line %d: a system-call instruction whose number is not the first "
                                "parameter of its function" % (where, line_of(m.start())))
        entries.add(f.name)

    def gate_of(f, at):
        gate, min_sdk = None, 0
        if f is not None:
            before = code[f.body_start:at]
            for name, level in gates.items():
                if re.search(r"\bif\s*\(\s*!\s*%s\s*\(\s*\)\s*\)\s*return\b" % name, before) \
                        and level > min_sdk:
                    gate, min_sdk = "%s() >= %d" % (name, level), level
        return gate, min_sdk

    def is_declaration(at):
        statement = max(code.rfind(c, 0, at) for c in ";{}") + 1
        return re.match(r"\s*extern\b", code[statement:at]) is not None

    gates = gates_of(code, full, functions, where)
    fixed_calls = []
    for entry, name in sorted(fixed.items()):
        for m in re.finditer(r"\b%s\b" % entry, code):
            if is_declaration(m.start()):
                continue
            line = line_of(m.start())
            if not re.match(r"\s*\(\s*\)", code[m.end():]):
                raise NotUnderstood("%s, line %d: %s not called" % (where, line, entry))
            f = enclosing(functions, m.start())
            gate, min_sdk = gate_of(f, m.start())
            fixed_calls.append(Call(name, line, entry, f.name if f else None, min_sdk, gate))
    # Until no forwarding function is left to find: a function that passes
    # its own first parameter as an entry's number is an entry too.
    asm_used = used
    while True:
        calls, used = list(fixed_calls), set(asm_used)
        forwarding = set()
        for entry in sorted(entries):
            for m in re.finditer(r"\b%s\b" % entry, code):
                if m.start() in headers:
                    continue
                after = re.match(r"\s*\(", code[m.end():])
                line = line_of(m.start())
                if not after:
                    raise NotUnderstood("%s, line %d: %s not called" % (where, line, entry))
                opening = m.end() + after.end() - 1
                arguments = split_arguments(code[opening + 1:matching(code, opening, "(", ")")])
                number = arguments[0]
                f = enclosing(functions, m.start())
                if f is not None and f.first_param is not None and number == f.first_param:
                    if f.name not in entries:
                        forwarding.add(f.name)
                    continue
                names = numbers_of(number, macros)
                if names is None:
                    raise NotUnderstood("%s, line %d: %s(%s, ...): the number is not a __NR_ name"
                                        % (where, line, entry, number))
                first = code.index(number, opening)
                used.update(range(first, first + len(number)))
                gate, min_sdk = gate_of(f, m.start())
                for name in names:
                    calls.append(Call(name, line, entry, f.name if f else None, min_sdk, gate))
        if not forwarding:
            break
        entries |= forwarding
    for m in NR_NAME.finditer(code):
        if m.start() not in used:
            raise NotUnderstood("%s, line %d: %s used otherwise than as a raw call's number"
                                % (where, line_of(m.start()), m.group(0)))
    if not calls:
        raise NotUnderstood("%s: no raw system call found" % where)
    return calls


def numbers_of(text, macros, depth=0):
    """The system call names that a call's first argument may stand for, or
    None when it is not a __NR_ name or a macro of one."""
    m = re.fullmatch(r"__NR_([A-Za-z0-9_]+)", text)
    if m:
        return [m.group(1)]
    if depth > 16 or not re.fullmatch(r"[A-Za-z_]\w*", text) or text not in macros.values:
        return None
    names = []
    for value in macros.values[text]:
        if value is UNDEFINED or value is FUNCTION_LIKE:
            return None
        found = numbers_of(value.strip("() "), macros, depth + 1)
        if found is None:
            return None
        names.extend(found)
    return names


# --- the policies -------------------------------------------------------------

def parse_policy_line(line, where):
    """(system call name, {arches}) from a SYSCALLS.TXT-style line:
    return_type func[|aliases][:syscall[:socketcall_id]]([params]) arch_list"""
    lparen, rparen = line.find("("), line.rfind(")")
    if lparen < 0 or rparen <= lparen:
        raise NotUnderstood("%s: no parameter list in %r" % (where, line))
    head = line[:lparen].split()
    if len(head) < 2:
        raise NotUnderstood("%s: no return type in %r" % (where, line))
    names = head[-1].split(":")
    if len(names) > 3 or not all(names) or (len(names) == 3 and not names[2].isdigit()):
        raise NotUnderstood("%s: cannot read the name in %r" % (where, line))
    name = names[1] if len(names) > 1 else names[0].split("|")[0]
    if not re.fullmatch(r"[A-Za-z_]\w*", name):
        raise NotUnderstood("%s: cannot read the name in %r" % (where, line))
    arches = set()
    words = line[rparen + 1:].strip().split(",")
    for word in words:
        word = word.strip()
        if word == "all" and len(words) == 1:
            arches.update(POLICY_ARCHES)
        elif word == "lp32":
            arches.update(a for a in POLICY_ARCHES if "64" not in a)
        elif word == "lp64":
            arches.update(a for a in POLICY_ARCHES if "64" in a)
        elif word in POLICY_ARCHES:
            arches.add(word)
        else:
            raise NotUnderstood("%s: the architecture %r in %r" % (where, word, line))
    return name, arches


def names_in(text, arch, where):
    names = set()
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        name, arches = parse_policy_line(line, "%s:%d" % (where, number))
        if arch in arches:
            names.add(name)
    return names


class Release:
    def __init__(self, folder, files):
        self.folder = folder
        self.label, self.sdk = RELEASES[folder]
        self.files = files
        allow, block = [], []
        for name in sorted(files):
            m = re.fullmatch(r"SECCOMP_(WHITELIST|ALLOWLIST|BLACKLIST|BLOCKLIST)"
                             r"(?:_(APP|COMMON|SYSTEM|GLOBAL))?\.TXT", name)
            if name in ("SYSCALLS.TXT", "SECCOMP_PRIORITY.TXT"):
                continue
            if not m:
                raise NotUnderstood("android-%s: an unknown file %s" % (folder, name))
            if m.group(2) in ("SYSTEM", "GLOBAL"):
                continue  # other processes' policies
            (allow if m.group(1) in ("WHITELIST", "ALLOWLIST") else block).append(name)
        if "SYSCALLS.TXT" not in files:
            raise NotUnderstood("android-%s: no SYSCALLS.TXT" % folder)
        for kind in (allow, block):
            suffixes = sorted(re.sub(r"^SECCOMP_[A-Z]+", "", name) for name in kind)
            if suffixes not in ([".TXT"], ["_APP.TXT", "_COMMON.TXT"]):
                raise NotUnderstood("android-%s: the lists %s are neither one file nor an app and a "
                                    "common one" % (folder, ", ".join(kind) or "(none)"))
        self.allow, self.block = allow, block
        self.policies = {}

    def policy(self, arch):
        if arch not in self.policies:
            where = "android-%s/" % self.folder
            base = names_in(self.files["SYSCALLS.TXT"], arch, where + "SYSCALLS.TXT")
            allowed = set().union(*(names_in(self.files[n], arch, where + n) for n in self.allow))
            blocked = set().union(*(names_in(self.files[n], arch, where + n) for n in self.block))
            # genseccomp refuses a blocklist name that SYSCALLS.TXT lacks; a name
            # both allowed and blocked would make the order of the two matter.
            if blocked - base:
                raise NotUnderstood("%s: %s blocked on %s but not in SYSCALLS.TXT"
                                    % (where, ", ".join(sorted(blocked - base)), arch))
            if blocked & allowed:
                raise NotUnderstood("%s: %s both allowed and blocked on %s"
                                    % (where, ", ".join(sorted(blocked & allowed)), arch))
            self.policies[arch] = (base - blocked) | allowed
        return self.policies[arch]


def load_releases(kit):
    archive = os.path.join(kit, ARCHIVE)
    sums = os.path.join(kit, "SHA256SUMS")
    with open(archive, "rb") as f:
        data = f.read()
    with open(sums, encoding="utf-8") as f:
        expected = [line.split()[0] for line in f if line.split()[1:] == [ARCHIVE]]
    if len(expected) != 1:
        raise NotUnderstood("%s does not name %s once" % (sums, ARCHIVE))
    if hashlib.sha256(data).hexdigest() != expected[0]:
        raise NotUnderstood("%s does not match its SHA256SUMS" % archive)
    files = {}
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:xz") as tar:
        for member in tar.getmembers():
            if not member.isfile():
                continue
            m = re.fullmatch(r"android-([0-9.]+)/([A-Z0-9_]+\.TXT)", member.name)
            if not m or m.group(1) not in RELEASES:
                raise NotUnderstood("%s: an unknown member %s" % (archive, member.name))
            files.setdefault(m.group(1), {})[m.group(2)] = \
                tar.extractfile(member).read().decode("utf-8")
    missing = sorted(set(RELEASES) - OPTIONAL_RELEASES - set(files))
    if missing:
        raise NotUnderstood("%s has no policy of Android %s" % (archive, ", ".join(missing)))
    return [Release(folder, files[folder])
            for folder in sorted(files, key=lambda v: tuple(int(x) for x in v.split(".")))]


# --- the check ----------------------------------------------------------------

def check(source_text, releases):
    """({abi: [Call]}, {(release label, abi): {name: [Call]}}) : the raw
    calls, and those outside a policy for which they are asked."""
    calls = {abi: raw_calls(source_text, abi) for abi in ABIS}
    outside = {}
    for release in releases:
        for abi in ABIS:
            policy = release.policy(abi)
            for call in calls[abi]:
                if release.sdk >= call.min_sdk and call.name not in policy:
                    outside.setdefault((release.label, abi), {}).setdefault(call.name, []).append(call)
    return calls, outside


def report(calls, outside, releases, out):
    for abi in ABIS:
        print("seccomp: %s (%s) raw calls:" % (abi, ABI_NAME[abi]), file=out)
        for name in sorted({c.name for c in calls[abi]}):
            sites = [c for c in calls[abi] if c.name == name]
            print("    %-16s %s" % (name, "; ".join(c.describe() for c in sites)), file=out)
    width = max(len("release"), max(len(r.label) for r in releases))
    cells = {}
    for release in releases:
        for abi in ABIS:
            bad = outside.get((release.label, abi), {})
            cells[release.label, abi] = "OUTSIDE: " + ", ".join(sorted(bad)) if bad else "ok"
    widths = {abi: max([len(abi)] + [len(cells[r.label, abi]) for r in releases]) for abi in ABIS}
    print("seccomp: the app policy of each release, every raw call that the runner asks for there:",
          file=out)
    header = "  ".join("%-*s" % (widths[a], a) for a in ABIS)
    print(("    %-*s  sdk  %s" % (width, "release", header)).rstrip(), file=out)
    for release in releases:
        row = "  ".join("%-*s" % (widths[a], cells[release.label, a]) for a in ABIS)
        print(("    %-*s  %3d  %s" % (width, release.label, release.sdk, row)).rstrip(), file=out)
    gated = sorted({(c.name, c.min_sdk) for abi in ABIS for c in calls[abi] if c.min_sdk})
    for name, level in gated:
        print("seccomp: %s is asked for from SDK %d on, and not judged before" % (name, level), file=out)
    for name, cells in summary(outside):
        sites = {c.describe(): None for bad in outside.values() for c in bad.get(name, [])}
        print("seccomp: %s is outside the app policy of Android %s: %s"
              % (name, cells, "; ".join(sites)), file=sys.stderr)


# --- the self-test ------------------------------------------------------------

EXTRA_CHILD_CALL = "childSyscall(__NR_close_range, 3, ~0U, 0);\n  "
BEFORE_EXECVE = "childSyscall(__NR_execve,"
BEFORE_MASK = "return syscall(__NR_rt_sigprocmask,"
PIDFD_GATE = "if (!pidFdAllowed()) return -1;"
I386_VFORK_NUMBER = "BUSINESS_UID_HOLDER_NUMBER_TEXT(__NR_vfork)"
OLDER = ("8.0", "8.1", "9", "10", "11", "12")
# name, edits (old text, new text: each old text must be there once; None
# for a source without raw calls), expected: "pass", {(release, ABI): {calls}}
# for the cells outside a policy, or "error: TEXT" for input that must be
# refused; and optionally {ABI: {call: the SDK level it is asked for from, or
# None where it must not be found}}.
CASES = [
    ("the runner as it is", [], "pass",
     {abi: {"execve": 0, "exit_group": 0, "pidfd_open": 31, "vfork": 0 if abi == "x86" else None}
      for abi in ABIS}),
    ("swapon spelled into the i386 vfork entry",
     [(I386_VFORK_NUMBER, I386_VFORK_NUMBER.replace("vfork", "swapon"))],
     {(r, "x86"): {"swapon"} for r in OLDER + ("13", "14", "15")}),
    ("the i386 vfork entry with its number as a figure",
     [(I386_VFORK_NUMBER, '"190"')],
     "error: a file-scope system-call instruction that is not one function (.globl) of one __NR_ name"),
    ("close_range in the child (in the common allowlist from 13)",
     [(BEFORE_EXECVE, EXTRA_CHILD_CALL + BEFORE_EXECVE)],
     {(r, a): {"close_range"} for r in OLDER for a in ABIS}),
    ("clone3 in the parent (in the common allowlist of 15 only)",
     [(BEFORE_MASK, "syscall(__NR_clone3, 0, 0);\n  " + BEFORE_MASK)],
     {(r, a): {"clone3"} for r in OLDER + ("13", "14") for a in ABIS}),
    ("swapon in the child (in SYSCALLS.TXT, and in every app blocklist)",
     [(BEFORE_EXECVE, "childSyscall(__NR_swapon, 0, 0);\n  " + BEFORE_EXECVE)],
     {(r, a): {"swapon"} for r in OLDER + ("13", "14", "15") for a in ABIS}),
    ("the pidfd gate at SDK 29 (pidfd_open in the allowlist from 11)",
     [("strtol(value, nullptr, 10) >= 31", "strtol(value, nullptr, 10) >= 29")],
     {("10", a): {"pidfd_open"} for a in ABIS}),
    ("no pidfd gate",
     [(PIDFD_GATE, "")],
     {(r, a): {"pidfd_open"} for r in ("8.0", "8.1", "9", "10") for a in ABIS}),
    ("close_range on x86 only",
     [(BEFORE_EXECVE, "\n#if defined(__i386__)\n  " + EXTRA_CHILD_CALL + "\n#endif\n  " + BEFORE_EXECVE)],
     {(r, "x86"): {"close_range"} for r in OLDER}),
    ("close_range under a build option: every branch counts",
     [(BEFORE_EXECVE,
       "\n#ifdef RUNNER_SOME_OPTION\n  " + EXTRA_CHILD_CALL + "\n#endif\n  " + BEFORE_EXECVE)],
     {(r, a): {"close_range"} for r in OLDER for a in ABIS}),
    ("fcntl64 on every ABI (a 32-bit call only)",
     [("childSyscall(__NR_fcntl,", "childSyscall(__NR_fcntl64,")],
     {(r, a): {"fcntl64"} for r in OLDER + ("13", "14", "15") for a in ("arm64", "x86_64")}),
    ("fcntl64 on the 32-bit ABIs, chosen by a macro",
     [("childSyscall(__NR_fcntl,", "childSyscall(RUNNER_NR_FCNTL,"),
      ("namespace business_uid_holder {", "#if defined(__LP64__)\n#define RUNNER_NR_FCNTL __NR_fcntl\n"
       "#else\n#define RUNNER_NR_FCNTL __NR_fcntl64\n#endif\nnamespace business_uid_holder {")],
     "pass",
     {"arm": {"fcntl64": 0, "fcntl": None}, "x86": {"fcntl64": 0, "fcntl": None},
      "arm64": {"fcntl": 0, "fcntl64": None}, "x86_64": {"fcntl": 0, "fcntl64": None}}),
    ("a number that is not a __NR_ name",
     [("childSyscall(__NR_setpgid, 0, 0)", "childSyscall(__NR_setpgid + 0, 0, 0)")],
     "error: childSyscall(__NR_setpgid + 0, ...): the number is not a __NR_ name"),
    ("a __NR_ name kept in a constant",
     [(BEFORE_MASK, "const long number = __NR_close_range;\n  return syscall(number, 0, 0);\n  "
       + BEFORE_MASK)],
     "error: syscall(number, ...): the number is not a __NR_ name"),
    ("a __NR_ name used otherwise",
     [(BEFORE_MASK, "(void)__NR_close_range;\n  " + BEFORE_MASK)],
     "error: __NR_close_range used otherwise than as a raw call's number"),
    ("no raw call at all", None, "error: no raw system call found"),
]


def summary(outside):
    """[(call, where)] for the cells outside a policy: the releases x the
    ABIs where that is all, else each release and ABI."""
    order = [label for label, _ in sorted(RELEASES.values(), key=lambda r: r[1])]
    lines = []
    for name in sorted({n for bad in outside.values() for n in bad}):
        cells = {cell for cell, bad in outside.items() if name in bad}
        releases = [r for r in order if any(c[0] == r for c in cells)]
        abis = [a for a in ABIS if any(c[1] == a for c in cells)]
        if len(cells) == len(releases) * len(abis):
            lines.append((name, "%s on %s" % (",".join(releases), ",".join(abis))))
        else:
            lines.append((name, ", ".join(
                "%s %s" % c for c in sorted(cells, key=lambda c: (order.index(c[0]), c[1])))))
    return lines


def asked(level):
    return "not found" if level is None else "asked for from SDK %d" % level


def self_test(source_text, releases, out):
    failed = 0
    for name, edits, expected, *wanted_calls in CASES:
        if edits is None:
            text = "int main() { return 0; }\n"
        else:
            text = source_text
            for old, new in edits:
                if text.count(old) != 1:
                    raise NotUnderstood("self-test %r: %r is in the runner %d times, not once"
                                        % (name, old, text.count(old)))
                text = text.replace(old, new)
        try:
            calls, outside = check(text, releases)
            got = {cell: set(bad) for cell, bad in outside.items()}
            error = None
        except NotUnderstood as e:
            got, error = None, str(e)
        if isinstance(expected, str) and expected.startswith("error: "):
            ok = error is not None and expected[len("error: "):] in error
            result = "refused: %s" % error if error else "not refused"
        else:
            want = {} if expected == "pass" else expected
            ok = error is None and got == want
            result = ("refused: %s" % error if error else
                      "outside: " + "; ".join("%s: %s" % line for line in summary(outside))
                      if got else "inside every policy")
            for abi, names in (wanted_calls[0].items() if ok and wanted_calls else ()):
                found = {}
                for call in calls[abi]:
                    found[call.name] = min(found.get(call.name, call.min_sdk), call.min_sdk)
                for call_name, level in names.items():
                    if found.get(call_name) != level:
                        ok = False
                        result += "; on %s %s is %s, expected %s" % (
                            abi, call_name, asked(found.get(call_name)), asked(level))
        print("seccomp self-test: %s: %s: %s" % ("ok" if ok else "FAILED", name, result), file=out)
        failed += not ok
    print("seccomp self-test: %d of %d cases as expected" % (len(CASES) - failed, len(CASES)), file=out)
    return 1 if failed else 0


def find_release(releases, wanted):
    for release in releases:
        if wanted in (release.label, str(release.sdk), release.folder):
            return release
    raise NotUnderstood("no release %s in the kit (%s)"
                        % (wanted, ", ".join("%s = SDK %d" % (r.label, r.sdk) for r in releases)))


def find_abi(wanted):
    for abi in ABIS:
        if wanted in (abi, ABI_NAME[abi]):
            return abi
    raise NotUnderstood("no ABI %s (%s)" % (wanted, ", ".join(ABIS)))


def main():
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    kit = os.environ.get("ANDROID_SECCOMP_KIT") or os.path.join(root, "..", "shared",
                                                                 "android-seccomp-kit")
    parser.add_argument("--kit", default=kit)
    parser.add_argument("--source", default=os.path.join(root, "business_uid_holder",
                                                         "package_manager_runner.cpp"))
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("--app-policy", nargs=2, metavar=("RELEASE", "ABI"))
    args = parser.parse_args()
    try:
        releases = load_releases(args.kit)
        if args.app_policy:
            release = find_release(releases, args.app_policy[0])
            sys.stdout.write("".join(name + "\n" for name in
                                     sorted(release.policy(find_abi(args.app_policy[1])))))
            return 0
        with open(args.source, encoding="utf-8") as f:
            source_text = f.read()
        if args.self_test:
            return self_test(source_text, releases, sys.stdout)
        calls, outside = check(source_text, releases)
    except (OSError, NotUnderstood, tarfile.TarError, UnicodeDecodeError) as e:
        print("seccomp: %s" % e, file=sys.stderr)
        return 2
    report(calls, outside, releases, sys.stdout)
    if outside:
        return 1
    source = os.path.relpath(args.source, root)
    print("seccomp: every raw call of %s is inside the app policy of Android %s to %s on %s"
          % (args.source if source.startswith("..") else source, releases[0].label, releases[-1].label,
             ", ".join(ABIS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
