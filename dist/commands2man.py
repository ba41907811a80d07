#!/usr/bin/env python3
"""Turn the command reference (docs/commands.md) into quarx-commands(7).

usage: commands2man.py docs/commands.md VERSION OUTPUT

Only the Markdown the reference uses is understood: headings, paragraphs,
"- " lists with indented continuation lines, tables, `code` and **bold**.
A table row becomes a tagged paragraph: the first cell (with the tokens of
a command row) as the tag, the other cells below it.
"""
import re
import sys


def escape(text):
    """Plain text to roff: backslashes, and anything outside ASCII as a
    named character so that groff needs no input encoding."""
    text = text.replace("\\", "\\e")
    return "".join(c if ord(c) < 128 else f"\\[u{ord(c):04X}]" for c in text)


def inline(text):
    out = []
    for part in re.split(r"(`[^`]*`|\*\*[^*]+\*\*)", text):
        if part.startswith("`") and part.endswith("`") and len(part) >= 2:
            # Code is typed as it stands: a real minus.
            out.append("\\fB" + escape(part[1:-1]).replace("-", "\\-") + "\\fR")
        elif part.startswith("**") and part.endswith("**"):
            out.append("\\fB" + escape(part[2:-2]) + "\\fR")
        else:
            out.append(escape(part))
    return "".join(out)


def line_safe(text):
    """A text line must not start with a control character."""
    return "\\&" + text if text[:1] in (".", "'") else text


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def table(rows, out):
    head = cells(rows[0])
    for row in rows[2:]:
        c = cells(row)
        c += [""] * (len(head) - len(c))
        tag = inline(c[0])
        rest = list(zip(head[1:], c[1:]))
        if rest and rest[0][0] == "Tokens":
            if rest[0][1]:
                tag += " \\fI" + inline(rest[0][1]) + "\\fR"
            rest = rest[1:]
        out.append(".TP")
        out.append(line_safe(tag))
        first = True
        for name, text in rest:
            if not text:
                continue
            if not first:
                out.append(".br")
            label = "" if name in ("Meaning", "Fields") else name + ": "
            out.append(line_safe(escape(label) + inline(text)))
            first = False


def convert(md, version):
    lines = md.splitlines()
    title = lines[0].lstrip("# ").strip() if lines and lines[0].startswith("# ") else "quarx command reference"
    out = [
        '.TH QUARX-COMMANDS 7 "" "quarx ' + escape(version) + '" "quarx"',
        # Command lines and addresses must not be cut by a hyphen.
        ".nh",
        ".SH NAME",
        "quarx-commands \\- the " + escape(title.replace("quarx ", "", 1)) + " of the quarx data plane",
        ".SH DESCRIPTION",
    ]
    i = 1
    para = []

    def flush():
        if para:
            out.append(".PP")
            out.append(line_safe(inline(" ".join(para))))
            para.clear()

    while i < len(lines):
        l = lines[i]
        if not l.strip():
            flush()
        elif l.startswith("### "):
            flush()
            out.append(".SS " + inline(l[4:].strip()))
        elif l.startswith("## "):
            flush()
            out.append('.SH "' + inline(l[3:].strip()).upper() + '"')
        elif l.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(lines[i])
                i += 1
            table(rows, out)
            continue
        elif l.startswith("- "):
            flush()
            item = [l[2:].strip()]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            out.append(".IP \\(bu 2")
            out.append(line_safe(inline(" ".join(item))))
            continue
        else:
            para.append(l.strip())
        i += 1
    flush()
    out += [".SH \"SEE ALSO\"", ".BR quarx-host (8),", ".BR quarx-dpdk (8),", ".BR quarx-cp (8),",
            ".BR quarx-ctl (1)"]
    return "\n".join(out) + "\n"


def main(src, version, dst):
    with open(src, encoding="utf-8") as f:
        page = convert(f.read(), version)
    with open(dst, "w", encoding="ascii") as f:
        f.write(page)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().splitlines()[2])
    sys.exit(main(*sys.argv[1:]))
