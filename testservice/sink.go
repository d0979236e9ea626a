package main

// standin sink is the application end of the relay benchmark: raw TCP, no HTTP, so that the
// app costs little next to the path under test. Each connection starts with a 9-byte command
// (benchCommand): 'U' n reads n bytes, checks them against the bench pattern and answers one
// byte (1 when every byte was right, 0 otherwise); 'D' n sends n bytes of the pattern and
// closes; 'E' echoes everything until the peer closes.
//
// The pattern repeats every benchPatternPeriod bytes, a prime, so that a lost, repeated or
// reordered piece of any usual size lands on different bytes and shows.

import (
	"bytes"
	"encoding/binary"
	"io"
	"net"
)

const benchPatternPeriod = 65521

// benchPattern holds the period plus 64 KiB, so that any piece of up to 64 KiB at any offset
// is one slice.
var benchPattern = func() []byte {
	p := make([]byte, benchPatternPeriod+64*1024)
	x := uint32(1)
	for i := 0; i < benchPatternPeriod; i++ {
		x = x*1103515245 + 12345
		p[i] = byte(x >> 16)
	}
	// The tail repeats the start, byte by byte: it is longer than the period.
	for i := benchPatternPeriod; i < len(p); i++ {
		p[i] = p[i-benchPatternPeriod]
	}
	return p
}()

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
		good := true
		var at int64
		for at < n {
			chunk := buf
			if n-at < int64(len(chunk)) {
				chunk = chunk[:n-at]
			}
			got, err := c.Read(chunk)
			off := at % benchPatternPeriod
			if !bytes.Equal(chunk[:got], benchPattern[off:off+int64(got)]) {
				good = false
			}
			at += int64(got)
			if err != nil {
				return
			}
		}
		answer := byte(0)
		if good {
			answer = 1
		}
		c.Write([]byte{answer})
	case 'D':
		var at int64
		for at < n {
			k := int64(64 * 1024)
			if n-at < k {
				k = n - at
			}
			off := at % benchPatternPeriod
			if _, err := c.Write(benchPattern[off : off+k]); err != nil {
				return
			}
			at += k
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
