// Initialisation and finalisation of the I/O library.
#ifndef LELY_IO2_SYS_IO_H_
#define LELY_IO2_SYS_IO_H_

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Initialises the I/O library. It may be called several times, as long as
 * each call is matched by a call to io_fini(); here also from several threads
 * at once.
 *
 * @returns 0 on success, or -1 on error.
 */
int io_init(void);

/**
 * Finalises the I/O library: only the call matching the first io_init() of a
 * nesting does (the library is initialised once until then).
 */
void io_fini(void);

#ifdef __cplusplus
}
#endif

#endif  // LELY_IO2_SYS_IO_H_
