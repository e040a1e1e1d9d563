/*
 * Session-key modules.
 *
 * A sender that sets up an encrypted stream sends 72 bytes of key data; the 16-byte session key
 * that goes with them is not derived by BeamDock itself but by a session-key module: a shared
 * library that exports this one C function.
 *
 * To plug a module in, build it as a shared library and name its path in the setting
 * BEAMDOCK_KEY_MODULE (an environment variable), for example
 *
 *     BEAMDOCK_KEY_MODULE=/opt/keys/libmykeys.so beamdock
 *
 * The module is loaded on first use. Without a module, every request that needs a session key
 * fails and the log says "no session-key module". Apple senders need a module that this project
 * does not include; tools/key_module holds a test module for the project's own test sender.
 *
 * The function may be called from several threads at once; it must not keep key_data or key_out.
 */
#ifndef BEAMDOCK_KEY_MODULE_H
#define BEAMDOCK_KEY_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

/* stream_kind values */
#define BEAMDOCK_STREAM_SCREEN 0
#define BEAMDOCK_STREAM_AUDIO 1

/* Writes the 16-byte session key for key_data into key_out; returns 0 on success. */
int beamdock_session_key(const unsigned char key_data[72], int stream_kind,
                         unsigned char key_out[16]);

typedef int (*beamdock_session_key_fn)(const unsigned char key_data[72], int stream_kind,
                                       unsigned char key_out[16]);

#ifdef __cplusplus
}
#endif

#endif
