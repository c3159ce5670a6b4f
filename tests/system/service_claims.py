"""What the service document (docs/SERVICE.md) claims of the units: the
settings it names in running text (`Name=value`), section by section, and
the ratings it gives."""

import re

from guest_cases import SERVICE_DOCUMENT


def _section_text(heading_start):
    """The text of the service document's section whose heading starts with
    heading_start, without its fenced code blocks."""
    with open(SERVICE_DOCUMENT) as file:
        text = file.read()
    text = re.sub(r"(?ms)^```.*?^```$", "", text)
    parts = re.split(r"(?m)^(#+ .*)$", text)
    for index in range(1, len(parts), 2):
        if parts[index].lstrip("# ").startswith(heading_start):
            return parts[index + 1]
    raise KeyError(f"the service document has no heading that starts with {heading_start!r}")


def unit_settings(heading_start):
    """The settings `Name=value` that the service document's section names."""
    return dict(re.findall(r"`([A-Z][A-Za-z]+)=([^`\s]+)`", _section_text(heading_start)))


def rating(heading_start):
    """The exposure the subsection gives for systemd 252 ("rates it 1.1")."""
    found = re.search(r"rates it (\d+\.\d)", re.sub(r"\s+", " ", _section_text(heading_start)))
    if found is None:
        raise KeyError(f"the service document's {heading_start!r} gives no rating")
    return found.group(1)
