package main

import (
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"os"
	"strings"
	"time"
)

// recordView is how decoded records are reported back to the tests.
type recordView struct {
	Kind     string `json:"kind"`
	Sent     string `json:"sent,omitempty"`
	Received string `json:"received,omitempty"`
	Status   bool   `json:"status"`
	Uuid     string `json:"uuid"`
}

func timeText(t time.Time) string {
	if t.IsZero() {
		return ""
	}
	return t.Format(time.RFC3339Nano)
}

func parseTime(s string) time.Time {
	if s == "" {
		return time.Time{}
	}
	t, err := time.Parse(time.RFC3339Nano, s)
	if err != nil {
		panic(err)
	}
	return t
}

func runCodec(args []string) error {
	fs := flag.NewFlagSet("codec", flag.ContinueOnError)
	kind := fs.String("kind", "ping", "ping, pong, authresp or auth")
	sent := fs.String("sent", "", "RFC 3339 time")
	received := fs.String("received", "", "RFC 3339 time")
	status := fs.Bool("status", false, "shutting down")
	uuid := fs.String("uuid", "", "UUID text")
	variant := fs.String("variant", "plain", "authresp variant")
	if len(args) == 0 {
		return fmt.Errorf("codec needs encode or decode")
	}
	op := args[0]
	if err := fs.Parse(args[1:]); err != nil {
		return err
	}
	switch op {
	case "encode":
		var payload []byte
		var err error
		switch *kind {
		case "ping":
			payload, err = packTyped(Ping{Sent: parseTime(*sent), Uuid: ParseUUID(*uuid)})
		case "pong":
			payload, err = packTyped(Pong{Sent: parseTime(*sent), Received: parseTime(*received),
				Status: Status(*status), Uuid: ParseUUID(*uuid)})
		case "authresp":
			payload, err = authRespJSON(*variant, parseTime(*sent), ParseUUID(*uuid))
			if err == nil {
				_, err = os.Stdout.Write(payload)
				return err
			}
		default:
			return fmt.Errorf("cannot encode %q", *kind)
		}
		if err != nil {
			return err
		}
		fmt.Println(hex.EncodeToString(payload))
		return nil
	case "decode":
		input, err := io.ReadAll(os.Stdin)
		if err != nil {
			return err
		}
		if *kind == "auth" {
			var a Auth
			if err := json.Unmarshal(input, &a); err != nil {
				return err
			}
			return json.NewEncoder(os.Stdout).Encode(a)
		}
		payload, err := hex.DecodeString(strings.TrimSpace(string(input)))
		if err != nil {
			return err
		}
		record, err := unpackTyped(payload)
		if err != nil {
			return err
		}
		view := recordView{}
		switch r := record.(type) {
		case Ping:
			view = recordView{Kind: "ping", Sent: timeText(r.Sent), Uuid: r.Uuid.String()}
		case Pong:
			view = recordView{Kind: "pong", Sent: timeText(r.Sent), Received: timeText(r.Received),
				Status: bool(r.Status), Uuid: r.Uuid.String()}
		}
		return json.NewEncoder(os.Stdout).Encode(view)
	}
	return fmt.Errorf("unknown codec operation %q", op)
}

// authRespJSON encodes the response with Go's encoding/json in one of several shapes.
func authRespJSON(variant string, serverTime time.Time, id UUID) ([]byte, error) {
	if serverTime.IsZero() {
		serverTime = time.Now()
	}
	switch variant {
	case "plain":
		return json.Marshal(AuthResp{Success: true, Message: "welcome", ServerTime: serverTime,
			ServerVersion: "1_server_main", ServerUuid: id})
	case "extra-keys":
		type withExtra struct {
			AuthResp
			Region  string
			Weights []int
			Nested  map[string]interface{}
		}
		return json.Marshal(withExtra{AuthResp: AuthResp{Success: true, ServerTime: serverTime,
			ServerVersion: "v", ServerUuid: id}, Region: "eu", Weights: []int{1, 2},
			Nested: map[string]interface{}{"a": []interface{}{1, "x", nil}}})
	case "lowercase":
		type lower struct {
			Success    bool      `json:"success"`
			Message    string    `json:"message"`
			ServerTime time.Time `json:"servertime"`
			ServerUuid UUID      `json:"serveruuid"`
		}
		return json.Marshal(lower{Success: true, Message: "hi", ServerTime: serverTime, ServerUuid: id})
	case "zone":
		return json.Marshal(AuthResp{Success: true, ServerTime: serverTime.In(time.FixedZone("X", 5*3600+30*60)),
			ServerVersion: "v", ServerUuid: id})
	case "reject":
		return json.Marshal(AuthResp{Success: false, Message: "bad token", ServerTime: serverTime})
	}
	return nil, fmt.Errorf("unknown variant %q", variant)
}
