package main

import (
	"bytes"
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

// pattern gives the byte at offset k of stream i; the C++ tests compute the same.
func pattern(i, k int) byte { return byte(k*31 + i*7 + k/251) }

func fill(buf []byte, i, offset int) {
	for j := range buf {
		buf[j] = pattern(i, offset+j)
	}
}

func check(buf []byte, i, offset int) error {
	for j := range buf {
		if buf[j] != pattern(i, offset+j) {
			return fmt.Errorf("stream %d: byte %d is %d, want %d", i, offset+j, buf[j], pattern(i, offset+j))
		}
	}
	return nil
}

func writePattern(w io.Writer, i, total int) error {
	buf := make([]byte, 32*1024)
	for off := 0; off < total; {
		n := len(buf)
		if total-off < n {
			n = total - off
		}
		fill(buf[:n], i, off)
		if _, err := w.Write(buf[:n]); err != nil {
			return err
		}
		off += n
	}
	return nil
}

func readPattern(r io.Reader, i, total int) error {
	buf := make([]byte, 32*1024)
	for off := 0; off < total; {
		n := len(buf)
		if total-off < n {
			n = total - off
		}
		got, err := io.ReadFull(r, buf[:n])
		if err != nil {
			return fmt.Errorf("stream %d at %d: %v", i, off+got, err)
		}
		if err := check(buf[:n], i, off); err != nil {
			return err
		}
		off += n
	}
	return nil
}

func expectEOF(r io.Reader, i int) error {
	var b [1]byte
	n, err := r.Read(b[:])
	if n != 0 || err != io.EOF {
		return fmt.Errorf("stream %d: want end of stream, got %d bytes and %v", i, n, err)
	}
	return nil
}

func runStreams(n int, one func(i int) error) error {
	var wg sync.WaitGroup
	errs := make(chan error, n)
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			if err := one(i); err != nil {
				errs <- err
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		return err
	}
	return nil
}

func dialSession(addr string) (*yamux.Session, error) {
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		return nil, err
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	return yamux.Client(conn, cfg)
}

// runOpener plays the service's opening role against an accepting session at -connect.
func runOpener(args []string) error {
	fs := flag.NewFlagSet("opener", flag.ContinueOnError)
	addr := fs.String("connect", "", "host:port of the accepting side")
	scenario := fs.String("scenario", "echo", "echo, halfclose, serverfirst, ping, goaway, hold")
	streams := fs.Int("streams", 1, "streams to open")
	size := fs.Int("bytes", 1024, "bytes per stream and direction")
	if err := fs.Parse(args); err != nil {
		return err
	}
	session, err := dialSession(*addr)
	if err != nil {
		return err
	}
	defer session.Close()
	// Every stream's pattern is chosen by its id, which both sides know.
	echo := func(int) error {
		s, err := session.OpenStream()
		if err != nil {
			return err
		}
		defer s.Close()
		i := int(s.StreamID())
		werr := make(chan error, 1)
		go func() { werr <- writePattern(s, i, *size) }()
		if err := readPattern(s, i, *size); err != nil {
			return err
		}
		return <-werr
	}
	switch *scenario {
	case "echo":
		err = runStreams(*streams, echo)
	case "goaway":
		if err = session.GoAway(); err == nil {
			err = runStreams(*streams, echo)
		}
	case "halfclose":
		err = runStreams(*streams, func(int) error {
			s, err := session.OpenStream()
			if err != nil {
				return err
			}
			i := int(s.StreamID())
			if err := writePattern(s, i, *size); err != nil {
				return err
			}
			s.Close()
			// Our own close ends our reads once the buffer is empty, so let the answer arrive.
			time.Sleep(300 * time.Millisecond)
			return readPattern(s, i, *size)
		})
	case "serverfirst":
		err = runStreams(*streams, func(int) error {
			s, err := session.OpenStream()
			if err != nil {
				return err
			}
			defer s.Close()
			i := int(s.StreamID())
			if err := readPattern(s, i, *size); err != nil {
				return err
			}
			if err := expectEOF(s, i); err != nil {
				return err
			}
			return writePattern(s, i, *size)
		})
	case "ping":
		for i := 0; i < 5 && err == nil; i++ {
			var rtt time.Duration
			rtt, err = session.Ping()
			fmt.Printf("{\"ping\":%d}\n", rtt.Microseconds())
		}
	case "hold":
		err = runStreams(*streams, func(i int) error {
			s, err := session.OpenStream()
			if err != nil {
				return err
			}
			if _, err := s.Write([]byte("x")); err != nil {
				return err
			}
			buf := make([]byte, 1024)
			for {
				if _, err := s.Read(buf); err != nil {
					return nil
				}
			}
		})
	default:
		err = fmt.Errorf("unknown scenario %q", *scenario)
	}
	if err != nil {
		return err
	}
	line, _ := json.Marshal(map[string]interface{}{"scenario": *scenario, "ok": true, "streams": *streams})
	fmt.Println(string(line))
	// Give the accepting side time to read what is still on its way before the connection
	// closes; a process that exits with unread data resets the connection.
	time.Sleep(300 * time.Millisecond)
	return nil
}

// ---- benchmark streams: a 9-byte command, then the transfer ----

func benchCommand(kind byte, n uint64) []byte {
	cmd := make([]byte, 9)
	cmd[0] = kind
	binary.BigEndian.PutUint64(cmd[1:], n)
	return cmd
}

// serveBenchStream is the accepting side of one benchmark stream: 'U' sinks n bytes and answers
// one byte, 'D' sends n bytes and closes.
func serveBenchStream(s net.Conn) error {
	defer s.Close()
	var cmd [9]byte
	if _, err := io.ReadFull(s, cmd[:]); err != nil {
		return err
	}
	n := int64(binary.BigEndian.Uint64(cmd[1:]))
	switch cmd[0] {
	case 'U':
		if _, err := io.CopyN(io.Discard, s, n); err != nil {
			return err
		}
		_, err := s.Write([]byte{1})
		return err
	case 'D':
		buf := bytes.Repeat([]byte{0x5a}, 32*1024)
		for n > 0 {
			chunk := int64(len(buf))
			if n < chunk {
				chunk = n
			}
			if _, err := s.Write(buf[:chunk]); err != nil {
				return err
			}
			n -= chunk
		}
		return nil
	}
	return errors.New("unknown benchmark command")
}

// runBench opens benchmark streams against an accepting side and prints the throughput.
func runBench(args []string) error {
	fs := flag.NewFlagSet("bench", flag.ContinueOnError)
	addr := fs.String("connect", "", "host:port of the accepting side")
	mode := fs.String("mode", "up", "up (to the accepting side) or down")
	streams := fs.Int("streams", 1, "concurrent streams")
	size := fs.Int64("bytes", 256<<20, "bytes per stream")
	if err := fs.Parse(args); err != nil {
		return err
	}
	session, err := dialSession(*addr)
	if err != nil {
		return err
	}
	defer session.Close()
	start := time.Now()
	err = runStreams(*streams, func(i int) error {
		s, err := session.OpenStream()
		if err != nil {
			return err
		}
		defer s.Close()
		if *mode == "up" {
			if _, err := s.Write(benchCommand('U', uint64(*size))); err != nil {
				return err
			}
			buf := bytes.Repeat([]byte{0xa5}, 32*1024)
			for left := *size; left > 0; {
				chunk := int64(len(buf))
				if left < chunk {
					chunk = left
				}
				if _, err := s.Write(buf[:chunk]); err != nil {
					return err
				}
				left -= chunk
			}
			var ack [1]byte
			_, err = io.ReadFull(s, ack[:])
			return err
		}
		if _, err := s.Write(benchCommand('D', uint64(*size))); err != nil {
			return err
		}
		n, err := io.Copy(io.Discard, s)
		if err == nil && n != *size {
			err = fmt.Errorf("got %d of %d bytes", n, *size)
		}
		return err
	})
	if err != nil {
		return err
	}
	elapsed := time.Since(start).Seconds()
	total := float64(*size) * float64(*streams)
	fmt.Printf("{\"mode\":%q,\"streams\":%d,\"bytes\":%.0f,\"seconds\":%.4f,\"mib_per_s\":%.1f}\n",
		*mode, *streams, total, elapsed, total/elapsed/(1<<20))
	return nil
}

// runAccepter is the Go accepting side for the benchmark baseline: each accepted connection
// becomes a session in the accepting role that serves benchmark streams.
func runAccepter(args []string) error {
	ln, err := listenFromArgs("accepter", args)
	if err != nil {
		return err
	}
	for {
		conn, err := ln.Accept()
		if err != nil {
			return err
		}
		cfg := yamux.DefaultConfig()
		cfg.LogOutput = os.Stderr
		session, err := yamux.Server(conn, cfg)
		if err != nil {
			return err
		}
		go func() {
			for {
				s, err := session.Accept()
				if err != nil {
					return
				}
				go serveBenchStream(s)
			}
		}()
	}
}
