"""The programs' settings: their names, the .env file that holds them, and
the environment a program runs with, where only the .env decides them."""

import dataclasses
import os
import re

from sealed_lines_test import texts

# The programs' table of settings, the one place that names them.
SETTINGS_HEADER = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "src", "settings.h")


def read_setting_table(path=SETTINGS_HEADER):
    """The (name, required) of each row of setting_table, in its order."""
    with open(path, encoding="utf-8") as header:
        table = re.search(r"setting_table\[\] = \{(.*?)\n\};", header.read(), re.S)
    if table is None:
        raise RuntimeError(f"{path}: no setting_table")
    rows = re.findall(r'\{\s*\.name = "([A-Z0-9_]+)",\s*\.need = setting_need::(required|optional),', table.group(1))
    if not rows or len(rows) != table.group(1).count(".name ="):
        raise RuntimeError(f"{path}: a row of setting_table does not start with .name and .need")
    return tuple((name, need == "required") for name, need in rows)


SETTING_TABLE = read_setting_table()
SETTING_NAMES = tuple(name for name, _ in SETTING_TABLE)
# The settings whose absence stops both programs, in the order they are reported.
REQUIRED = tuple(name for name, required in SETTING_TABLE if required)


def required_but(*names):
    """The required settings other than names, in their order."""
    return tuple(name for name in REQUIRED if name not in names)
# The sanitizers' option variables, passed on when set, so that a sanitizer
# build runs with the options its test run chose.
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def without_settings(environment=None):
    """environment (this process's by default) without the programs' settings."""
    return {name: value for name, value in (os.environ if environment is None else environment).items()
            if name not in SETTING_NAMES}


def environment(**extra):
    """This process's environment without the programs' settings, with the
    system's messages in English, and with extra on top."""
    env = without_settings()
    env["LC_ALL"] = "C"
    env.update(extra)
    return env


def dotenv_text(values, line_end="\n"):
    """The lines of a .env file that sets values (name to text), in order."""
    return "".join(f"{name}={value}{line_end}" for name, value in values.items())


def write_dotenv(directory, values, line_end="\n"):
    """Writes directory/.env with values (name to text), in order."""
    with open(os.path.join(directory, ".env"), "wb") as env_file:
        env_file.write(dotenv_text(values, line_end).encode("latin-1"))


def on_loopback(port, key_hex, iv_hex, add, **more):
    """The settings of a server on 127.0.0.1 and port, and of its client."""
    return {"SERVER_IP": "127.0.0.1", "SERVER_PORT": str(port), "SECRET_KEY": key_hex, "INITIAL_VECTOR": iv_hex,
            "ADD": add, **more}


@dataclasses.dataclass
class Settings:
    """The settings one run sees: lines of its .env file and exported variables."""
    dotenv: dict
    exported: dict = dataclasses.field(default_factory=dict)
    line_end: str = "\n"

    @classmethod
    def default(cls, port):
        return cls(on_loopback(port, texts.KEY_HEX, texts.IV_HEX, texts.ADD_TEXT))

    def replace(self, **values):
        """Sets .env lines; a value of None leaves the name out of the file."""
        dotenv = dict(self.dotenv)
        for name, value in values.items():
            if value is None:
                dotenv.pop(name, None)
            else:
                dotenv[name] = value
        return dataclasses.replace(self, dotenv=dotenv)

    def export(self, **values):
        return dataclasses.replace(self, exported={**self.exported, **values})

    def move_to_environment(self, *names):
        moved = {name: self.dotenv[name] for name in names}
        return dataclasses.replace(self.replace(**dict.fromkeys(names)), exported={**self.exported, **moved})

    def with_line_end(self, line_end):
        return dataclasses.replace(self, line_end=line_end)

    def value(self, name):
        """The value the program sees: .env wins over the environment, and a
        CR before the newline stays part of the value."""
        if name in self.dotenv:
            return self.dotenv[name] + self.line_end[:-1]
        return self.exported.get(name)

    @property
    def key(self):
        return bytes.fromhex(self.value("SECRET_KEY")[:64])

    @property
    def iv(self):
        return bytes.fromhex(self.value("INITIAL_VECTOR")[:32])

    @property
    def aad(self):
        return texts.text(self.value("ADD"))

    @property
    def listen_port(self):
        return texts.printed_port(self.value("SERVER_PORT")) & 0xFFFF

    def write(self, directory):
        """Writes .env (only when it has lines) and returns the environment to run with."""
        if self.dotenv:
            write_dotenv(directory, self.dotenv, self.line_end)
        return environment(**self.exported)  # the system's error texts in English, as compared

