# Copies a text file with every line ending in CR LF, so that Notepad on
# any Windows shows it as lines: cmake -DSOURCE=IN -DOUTPUT=OUT -P crlf.cmake
file(READ "${SOURCE}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
