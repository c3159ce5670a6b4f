"""What the README claims of the units, read from its service section: the
settings it names in running text (`Name=value`), subsection by subsection,
and the ratings it gives."""

import re

from guest_cases import README


def _section_text(heading_start):
    """The text of the README's subsection whose heading starts with
    heading_start, without its fenced code blocks."""
    with open(README) as file:
        text = file.read()
    text = re.sub(r"(?ms)^```.*?^```$", "", text)
    parts = re.split(r"(?m)^(#+ .*)$", text)
    for index in range(1, len(parts), 2):
        if parts[index].lstrip("# ").startswith(heading_start):
            return parts[index + 1]
    raise KeyError(f"the README has no heading that starts with {heading_start!r}")


def unit_settings(heading_start):
    """The settings `Name=value` that the README's subsection names."""
    return dict(re.findall(r"`([A-Z][A-Za-z]+)=([^`\s]+)`", _section_text(heading_start)))


def rating(heading_start):
    """The exposure the subsection gives for systemd 252 ("rates it 1.1")."""
    found = re.search(r"rates it (\d+\.\d)", re.sub(r"\s+", " ", _section_text(heading_start)))
    if found is None:
        raise KeyError(f"the README's {heading_start!r} gives no rating")
    return found.group(1)
