package main

// The control records as the service's Go side declares them; gob and encoding/json encode
// them independently of the bridge client's own codecs.

import (
	"encoding/hex"
	"errors"
	"fmt"
	"strings"
	"time"
)

// UUID is 16 bytes that travel as a binary-encoded value (gob) and as text (JSON).
type UUID [16]byte

func (u UUID) MarshalBinary() ([]byte, error) { return u[:], nil }

func (u *UUID) UnmarshalBinary(b []byte) error {
	if len(b) != 16 {
		return fmt.Errorf("invalid UUID (got %d bytes)", len(b))
	}
	copy(u[:], b)
	return nil
}

func (u UUID) String() string {
	h := hex.EncodeToString(u[:])
	return h[0:8] + "-" + h[8:12] + "-" + h[12:16] + "-" + h[16:20] + "-" + h[20:32]
}

func (u UUID) MarshalText() ([]byte, error) { return []byte(u.String()), nil }

func (u *UUID) UnmarshalText(b []byte) error {
	s := strings.ReplaceAll(string(b), "-", "")
	raw, err := hex.DecodeString(s)
	if err != nil || len(raw) != 16 {
		return errors.New("invalid UUID text")
	}
	copy(u[:], raw)
	return nil
}

func ParseUUID(s string) UUID {
	var u UUID
	if s != "" {
		if err := u.UnmarshalText([]byte(s)); err != nil {
			panic(err)
		}
	}
	return u
}

type Status bool

type Ping struct {
	Sent time.Time
	Uuid UUID
}

type Pong struct {
	Sent     time.Time
	Received time.Time
	Status   Status
	Uuid     UUID
}

type Auth struct {
	Version          string
	TandrelAuthToken string
	OS               string
	Arch             string
	BridgeName       string
	OrganizationId   int64
}

type AuthResp struct {
	Success       bool
	Message       string
	ServerTime    time.Time
	ServerVersion string
	ServerUuid    UUID
}
