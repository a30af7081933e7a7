// Tests of platform/winmsg.
