package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"sync"
	"time"
)

// runKeepalive plays the service's side of a control stream over one plain TCP connection:
// it pings every -interval, answers pings with pongs carrying -status and -uuid, and reports
// every record it decodes as a JSON line.
func runKeepalive(args []string) error {
	fs := flag.NewFlagSet("keepalive", flag.ContinueOnError)
	listen := fs.String("listen", "127.0.0.1:0", "address")
	interval := fs.Duration("interval", 200*time.Millisecond, "ping period")
	shutting := fs.Bool("status", false, "report shutting down in pongs")
	uuid := fs.String("uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "server UUID")
	if err := fs.Parse(args); err != nil {
		return err
	}
	ln, err := listenAndAnnounce(*listen)
	if err != nil {
		return err
	}
	conn, err := ln.Accept()
	if err != nil {
		return err
	}
	defer conn.Close()
	id := ParseUUID(*uuid)
	var sendMu, outMu sync.Mutex
	report := func(v interface{}) {
		line, _ := json.Marshal(v)
		outMu.Lock()
		fmt.Printf("%s\n", line)
		outMu.Unlock()
	}
	send := func(record interface{}) error {
		payload, err := packTyped(record)
		if err != nil {
			return err
		}
		sendMu.Lock()
		defer sendMu.Unlock()
		return writeFrame(conn, payload)
	}
	go func() {
		for {
			time.Sleep(*interval)
			if err := send(Ping{Sent: time.Now(), Uuid: id}); err != nil {
				return
			}
		}
	}()
	for {
		payload, err := readFrame(conn)
		if err == io.EOF {
			return nil
		}
		if err != nil {
			return err
		}
		record, err := unpackTyped(payload)
		if err != nil {
			report(map[string]string{"event": "error", "error": err.Error()})
			continue
		}
		switch r := record.(type) {
		case Ping:
			report(recordView{Kind: "ping", Sent: timeText(r.Sent), Uuid: r.Uuid.String()})
			send(Pong{Sent: r.Sent, Received: time.Now(), Status: Status(*shutting), Uuid: id})
		case Pong:
			report(recordView{Kind: "pong", Sent: timeText(r.Sent), Received: timeText(r.Received),
				Status: bool(r.Status), Uuid: r.Uuid.String()})
		}
	}
}
