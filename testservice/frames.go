package main

import (
	"bytes"
	"encoding/binary"
	"encoding/gob"
	"errors"
	"fmt"
	"io"
)

const maxFrame = 131072

func writeFrame(w io.Writer, payload []byte) error {
	var header [8]byte
	binary.LittleEndian.PutUint64(header[:], uint64(len(payload)))
	if _, err := w.Write(header[:]); err != nil {
		return err
	}
	_, err := w.Write(payload)
	return err
}

func readFrame(r io.Reader) ([]byte, error) {
	var header [8]byte
	if _, err := io.ReadFull(r, header[:]); err != nil {
		return nil, err
	}
	n := int64(binary.LittleEndian.Uint64(header[:]))
	if n < 1 || n > maxFrame {
		return nil, fmt.Errorf("invalid size %d", n)
	}
	payload := make([]byte, n)
	_, err := io.ReadFull(r, payload)
	return payload, err
}

// packTyped writes the kind byte and the record with a fresh gob encoder.
func packTyped(record interface{}) ([]byte, error) {
	var buf bytes.Buffer
	switch record.(type) {
	case Ping, *Ping:
		buf.WriteByte(0)
	case Pong, *Pong:
		buf.WriteByte(1)
	default:
		return nil, errors.New("not a typed record")
	}
	if err := gob.NewEncoder(&buf).Encode(record); err != nil {
		return nil, err
	}
	return buf.Bytes(), nil
}

func unpackTyped(payload []byte) (interface{}, error) {
	if len(payload) == 0 {
		return nil, errors.New("empty payload")
	}
	dec := gob.NewDecoder(bytes.NewReader(payload[1:]))
	switch int8(payload[0]) {
	case 0:
		var p Ping
		err := dec.Decode(&p)
		return p, err
	case 1:
		var p Pong
		err := dec.Decode(&p)
		return p, err
	default:
		return nil, fmt.Errorf("Received packet of type %v", int8(payload[0]))
	}
}
