# The CONFIG.TCP rewrite of an x11cfg run with C:\TCPIP and myhost, as sed
# would do it: CR LF or LF in, CR LF out, the two settings rewritten whatever
# their case and blanks. Run with LC_ALL=C, as x11cfg compares bytes.
s/\r$//
s/^[[:space:]]*SET[[:space:]]\{1,\}DISPLAY[[:space:]]*=.*/SET DISPLAY=myhost:0/I
s/^[[:space:]]*SET[[:space:]]\{1,\}XFILES[[:space:]]*=.*/SET XFILES=C:\\TCPIP\\X11/I
s/$/\r/
