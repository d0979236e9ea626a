package main

// standin sink is the application end of the relay benchmark: raw TCP, no HTTP, so that the
// app costs little next to the path under test. Each connection starts with a 9-byte command
// (benchCommand): 'U' n reads and drops n bytes, then answers one byte; 'D' n sends n bytes
// and closes; 'E' echoes everything until the peer closes.

import (
	"encoding/binary"
	"io"
	"net"
)

func runSink(args []string) error {
	ln, err := listenFromArgs("sink", args)
	if err != nil {
		return err
	}
	return acceptLoop(ln, serveSink)
}

func serveSink(c net.Conn) {
	defer c.Close()
	var cmd [9]byte
	if _, err := io.ReadFull(c, cmd[:]); err != nil {
		return
	}
	n := int64(binary.BigEndian.Uint64(cmd[1:]))
	buf := make([]byte, 64*1024)
	switch cmd[0] {
	case 'U':
		for n > 0 {
			chunk := buf
			if n < int64(len(chunk)) {
				chunk = chunk[:n]
			}
			got, err := c.Read(chunk)
			n -= int64(got)
			if err != nil {
				return
			}
		}
		c.Write([]byte{1})
	case 'D':
		for i := range buf {
			buf[i] = 0x5a
		}
		for n > 0 {
			chunk := buf
			if n < int64(len(chunk)) {
				chunk = chunk[:n]
			}
			if _, err := c.Write(chunk); err != nil {
				return
			}
			n -= int64(len(chunk))
		}
	case 'E':
		// A plain loop: each read is answered at once, whatever its size.
		for {
			got, err := c.Read(buf)
			if got > 0 {
				if _, werr := c.Write(buf[:got]); werr != nil {
					return
				}
			}
			if err != nil {
				return
			}
		}
	}
}
