# cmake -DINPUT=README.md -DOUTPUT=FILE -P readme.cmake: the README as the
# package ships it. The package does not ship the licence files of the source
# tree (Debian keeps that in the copyright file, and the Apache License in
# /usr/share/common-licenses), so a link to one becomes where the text is.
file(READ "${INPUT}" text)
string(REPLACE "[LICENSE](LICENSE)" "`/usr/share/common-licenses/Apache-2.0`" text "${text}")
string(REPLACE "[tests/unit/WYCHEPROOF-LICENSE.txt](tests/unit/WYCHEPROOF-LICENSE.txt)"
               "`tests/unit/WYCHEPROOF-LICENSE.txt` in the source tree" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
