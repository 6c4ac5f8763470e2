#ifndef OPEN_FILE_LIMIT_H
#define OPEN_FILE_LIMIT_H

// Every meter port holds a listening socket and a client; a few thousand meters exceed
// the usual soft limit of 1024 descriptors. Raises the soft limit to the hard limit and
// returns whether that worked (a line is printed when it did not).
bool raise_open_file_limit();

#endif // OPEN_FILE_LIMIT_H
